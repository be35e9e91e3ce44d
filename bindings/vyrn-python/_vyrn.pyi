"""Type information of the `_vyrn` extension module."""

import asyncio
from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, final

__all__ = [
    "PyMemoryEngine",
    "PyAsyncMemoryEngine",
    "PyMemoryItem",
    "PyMemoryActionResult",
    "PyGraphRelation",
    "PyAddResult",
    "PySearchResult",
    "PyMemoryEvent",
    "init_telemetry",
    "shutdown_telemetry",
]

# A conversation: (role, content) pairs in order.
_Messages = Sequence[tuple[str, str]]
_Threshold = SupportsFloat | SupportsIndex

@final
class PyMemoryItem:
    @property
    def id(self) -> str: ...
    @property
    def text(self) -> str: ...
    @property
    def hash(self) -> str | None: ...
    @property
    def user_id(self) -> str | None: ...
    @property
    def agent_id(self) -> str | None: ...
    @property
    def run_id(self) -> str | None: ...
    @property
    def actor_id(self) -> str | None: ...
    @property
    def role(self) -> str | None: ...
    @property
    def metadata(self) -> str: ...
    @property
    def created_at(self) -> str: ...
    @property
    def updated_at(self) -> str: ...
    @property
    def score(self) -> float | None: ...
    @property
    def last_accessed_at(self) -> str | None: ...
    @property
    def access_count(self) -> int: ...
    @property
    def memory_type(self) -> str | None: ...

@final
class PyMemoryEvent:
    @property
    def id(self) -> str: ...
    @property
    def memory_id(self) -> str: ...
    @property
    def old_value(self) -> str | None: ...
    @property
    def new_value(self) -> str | None: ...
    @property
    def action(self) -> str: ...
    @property
    def created_at(self) -> str: ...
    @property
    def updated_at(self) -> str | None: ...
    @property
    def is_deleted(self) -> bool: ...
    @property
    def actor_id(self) -> str | None: ...
    @property
    def role(self) -> str | None: ...

@final
class PyMemoryActionResult:
    @property
    def id(self) -> str: ...
    @property
    def action(self) -> str: ...
    @property
    def old_value(self) -> str | None: ...
    @property
    def new_value(self) -> str | None: ...

@final
class PyGraphRelation:
    @property
    def source(self) -> str: ...
    @property
    def relationship(self) -> str: ...
    @property
    def destination(self) -> str: ...
    @property
    def score(self) -> float | None: ...

@final
class PyAddResult:
    @property
    def results(self) -> list[PyMemoryActionResult]: ...
    @property
    def relations(self) -> list[PyGraphRelation]: ...

@final
class PySearchResult:
    @property
    def memories(self) -> list[PyMemoryItem]: ...
    @property
    def relations(self) -> list[PyGraphRelation]: ...

@final
class PyMemoryEngine:
    """Blocking engine: every call holds the interpreter lock until it returns.

    While a call waits, it runs the signal handlers every 50 ms; when one raises
    (KeyboardInterrupt on Ctrl-C), the call's operation is cancelled and the call raises
    that exception. What the operation already stored stays stored.
    """

    def __new__(cls, config_json: str | None = None) -> PyMemoryEngine: ...
    def add(
        self,
        messages: _Messages,
        user_id: str | None = None,
        agent_id: str | None = None,
        run_id: str | None = None,
        metadata: str | None = None,
        infer: bool | None = None,
    ) -> PyAddResult: ...
    def search(
        self,
        query: str,
        user_id: str | None = None,
        agent_id: str | None = None,
        run_id: str | None = None,
        limit: SupportsIndex = 5,
        filters: str | None = None,
        rerank: bool | None = None,
        threshold: _Threshold | None = None,
        task_type: str | None = None,
    ) -> PySearchResult: ...
    def get(self, memory_id: str) -> PyMemoryItem: ...
    def get_all(
        self,
        user_id: str | None = None,
        agent_id: str | None = None,
        run_id: str | None = None,
        filters: str | None = None,
        limit: SupportsIndex | None = None,
    ) -> list[PyMemoryItem]: ...
    def update(self, memory_id: str, new_text: str) -> None: ...
    def delete(self, memory_id: str) -> None: ...
    def delete_all(
        self, user_id: str | None = None, agent_id: str | None = None, run_id: str | None = None
    ) -> None: ...
    def history(self, memory_id: str) -> list[PyMemoryEvent]: ...
    def reset(self) -> None: ...

@final
class PyAsyncMemoryEngine:
    """Asyncio engine: every method returns a future of the running event loop."""

    @classmethod
    def create(cls, config_json: str | None = None) -> asyncio.Future[PyAsyncMemoryEngine]: ...
    def add(
        self,
        messages: _Messages,
        user_id: str | None = None,
        agent_id: str | None = None,
        run_id: str | None = None,
        metadata: str | None = None,
        infer: bool | None = None,
    ) -> asyncio.Future[PyAddResult]: ...
    def search(
        self,
        query: str,
        user_id: str | None = None,
        agent_id: str | None = None,
        run_id: str | None = None,
        limit: SupportsIndex = 5,
        filters: str | None = None,
        rerank: bool | None = None,
        threshold: _Threshold | None = None,
        task_type: str | None = None,
    ) -> asyncio.Future[PySearchResult]: ...
    def get(self, memory_id: str) -> asyncio.Future[PyMemoryItem]: ...
    def get_all(
        self,
        user_id: str | None = None,
        agent_id: str | None = None,
        run_id: str | None = None,
        filters: str | None = None,
        limit: SupportsIndex | None = None,
    ) -> asyncio.Future[list[PyMemoryItem]]: ...
    def update(self, memory_id: str, new_text: str) -> asyncio.Future[tuple[()]]: ...
    def delete(self, memory_id: str) -> asyncio.Future[tuple[()]]: ...
    def delete_all(
        self, user_id: str | None = None, agent_id: str | None = None, run_id: str | None = None
    ) -> asyncio.Future[tuple[()]]: ...
    def history(self, memory_id: str) -> asyncio.Future[list[PyMemoryEvent]]: ...
    def reset(self) -> asyncio.Future[tuple[()]]: ...

def init_telemetry(config_json: str | None = None) -> None: ...
def shutdown_telemetry() -> None: ...
