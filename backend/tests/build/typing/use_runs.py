"""The two runs as the service layer awaits them: their requests, event callbacks and results
are typed, not (*args, **kwargs)."""
from typing import Any

from vontra_ko import config
from vontra_ko.modules.corvane import freeweave, meshfit, pipeline


def on_event(name: str, payload: dict[str, Any]) -> None:
    pass


async def with_master(req: pipeline.PipelineRequest) -> list[config.CorvaneResult]:
    return await pipeline.run_pipeline(req, on_event, emit_run_complete=False)


async def without_master(req: freeweave.MasterlessRequest) -> meshfit.SolvedResults:
    return await freeweave.run_freeweave(req, on_event)
