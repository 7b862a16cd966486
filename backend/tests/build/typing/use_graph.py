"""Graph solving and weak-clip recovery, as the runs call them: statuses are the placement
vocabulary, not any text."""
from vontra_ko.modules.corvane import confidence, faintmend, meshfit


def statuses(nodes: list[meshfit.SolverNode], edges: list[meshfit.SolverEdge]) -> list[confidence.Status]:
    return [p.status for p in meshfit.solve_components(nodes, edges, consensus_tol=0.5, min_agree=2)]


def confident(clip: faintmend.ClipMeta) -> bool:
    status: confidence.Status = clip.status
    return status in ("auto_accepted", "manual_override") and clip.is_confident
