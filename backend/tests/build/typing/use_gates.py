"""Gates and buckets, as the service layer calls them."""
from vontra_ko.modules.corvane import confidence

bucket: confidence.Bucket = confidence.bucket_from_score(0.4)
pair: tuple[confidence.Bucket, confidence.Status] = confidence.decide_status(0.4, True, "high")
accepted: bool = pair[1] == "auto_accepted"
