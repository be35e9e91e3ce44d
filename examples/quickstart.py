"""vyrn quickstart: a memory engine on two OpenAI-compatible servers.

`make run` starts a local chat model and a local embedding model and runs this file with
their addresses in the environment:

    VYRN_CHAT_URL, VYRN_CHAT_MODEL     chat completions server (base URL ending in /v1)
    VYRN_EMBED_URL, VYRN_EMBED_MODEL   embeddings server (384-dimension vectors)

To use other servers, set these yourself (plus VYRN_CHAT_API_KEY / VYRN_EMBED_API_KEY
and VYRN_EMBED_DIMS where they differ) and run `python examples/quickstart.py`.
"""

import json
import os
import sys
import tempfile
import time
from collections.abc import Sequence

from _vyrn import PyMemoryActionResult, PyMemoryEngine

USER = "alice"

CONVERSATION = [
    ("user", "Hi, I'm Alice. I moved to Lisbon last year and I work as a marine biologist."),
    ("assistant", "Nice to meet you, Alice! Lisbon is a great place for ocean research."),
    ("user", "I'm vegetarian, so please never suggest fish restaurants to me."),
    ("user", "My sister Maya is visiting in June; she loves jazz and old bookshops."),
    ("user", "I'm training for the Lisbon half marathon in March."),
]

QUERIES = [
    "Where does Alice live?",
    "What food should I avoid recommending?",
    "Plans for when her sister comes to visit",
]

INFERRED = [
    ("user", "I just adopted a rescue dog called Biscuit."),
    ("user", "Also, I changed jobs: I now teach biology at a secondary school."),
]

# Finds the fact the inferred add extracts from the first message above.
INFERRED_QUERY = "What is the name of Alice's dog?"


def engine_config(history_dir: str) -> dict[str, dict[str, object]]:
    """The configuration: both model sections point at OpenAI-compatible servers."""
    dims = int(os.environ.get("VYRN_EMBED_DIMS", "384"))
    return {
        "llm": {
            "provider": "openai",
            "base_url": os.environ["VYRN_CHAT_URL"],
            "api_key": os.environ.get("VYRN_CHAT_API_KEY", ""),
            "model": os.environ.get("VYRN_CHAT_MODEL", "qwen2.5-coder-1.5b"),
            # The update reply repeats every related memory: a low limit cuts it off.
            "max_tokens": int(os.environ.get("VYRN_CHAT_MAX_TOKENS", "1024")),
        },
        "embedding": {
            "provider": "openai",
            "base_url": os.environ["VYRN_EMBED_URL"],
            "api_key": os.environ.get("VYRN_EMBED_API_KEY", ""),
            "model": os.environ.get("VYRN_EMBED_MODEL", "e5-small"),
            "dims": dims,
        },
        "vector": {"provider": "flat", "dims": dims},
        "history": {"db_path": os.path.join(history_dir, "history.db")},
    }


def shorten(text: str, width: int = 100) -> str:
    text = " ".join(text.split())
    return text if len(text) <= width else text[: width - 3] + "..."


def heading(number: int, title: str) -> None:
    print(f"\n{number}. {title}")


def show_changes(results: Sequence[PyMemoryActionResult]) -> None:
    if not results:
        print("   (no change)")
    for change in results:
        if change.action == "UPDATE":
            shown = f"{shorten(change.old_value or '', 45)}  ->  {shorten(change.new_value or '', 45)}"
        else:
            shown = shorten(change.new_value or change.old_value or "")
        print(f"   [{change.action:<6}] {shown}")


def show_search(engine: PyMemoryEngine, query: str, marked: frozenset[str] = frozenset()) -> None:
    print(f'   "{query}"')
    for memory in engine.search(query, user_id=USER, limit=3).memories:
        mark = "*" if memory.id in marked else " "
        print(f"    {mark}{memory.score:6.3f}  {shorten(memory.text, 90)}")


def store_conversation(engine: PyMemoryEngine) -> list[PyMemoryActionResult]:
    heading(1, f"Storing a conversation as raw memories (user_id={USER!r})")
    added = engine.add(CONVERSATION, user_id=USER, infer=False)
    show_changes(added.results)
    return list(added.results)


def run_searches(engine: PyMemoryEngine) -> None:
    heading(2, "Searching (score: cosine similarity, higher is closer)")
    for query in QUERIES:
        show_search(engine, query)


def inferred_add(engine: PyMemoryEngine) -> tuple[bool, list[PyMemoryActionResult]]:
    """One add through the chat model, and its changes. False when the engine failed for a
    reason other than a reply it could not read."""
    heading(3, "Inferred add: the chat model extracts facts and decides what to change")
    for role, content in INFERRED:
        print(f"   {role}: {content}")
    print("   waiting for the chat model: it extracts the facts, then decides on each one",
          flush=True)
    print("   (two requests: one to three minutes on a CPU)...", flush=True)
    started = time.monotonic()
    try:
        result = engine.add(INFERRED, user_id=USER)
    except RuntimeError as error:
        text = str(error)
        first_line = text.splitlines()[0] if text else ""
        print(f"   the engine refused the model's reply: {shorten(first_line, 160)}")
        if text.startswith("Serialization error: "):
            print("   (the model did not answer in the JSON the engine asks for; a model")
            print("    tuned to follow instructions does)")
            return True, []
        return False, []
    print(f"   the model decided ({time.monotonic() - started:.0f} s):")
    show_changes(result.results)
    print("   (* marks a memory this add wrote)")
    show_search(engine, INFERRED_QUERY,
                frozenset(c.id for c in result.results if c.action in ("ADD", "UPDATE")))
    return True, list(result.results)


def show_history(engine: PyMemoryEngine, memory_id: str) -> None:
    heading(4, "History of one memory (after an update)")
    engine.update(memory_id, "I'm training for the Lisbon half marathon on 15 March.")
    for event in engine.history(memory_id):
        before = "-" if event.old_value is None else shorten(event.old_value, 60)
        after = "-" if event.new_value is None else shorten(event.new_value, 60)
        print(f"   {event.created_at}  {event.action:<6}  {before}  ->  {after}")


def main() -> int:
    missing = [name for name in ("VYRN_CHAT_URL", "VYRN_EMBED_URL") if not os.environ.get(name)]
    if missing:
        print(f"quickstart: {' and '.join(missing)} not set; run `make run`, or see the "
              "top of this file to use servers of your own", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="vyrn-quickstart-") as history_dir:
        config = engine_config(history_dir)
        print("vyrn quickstart")
        print(f"   chat model:  {config['llm']['model']} at {config['llm']['base_url']}")
        print(f"   embeddings:  {config['embedding']['model']} at {config['embedding']['base_url']}")
        print(f"   history:     {config['history']['db_path']}")
        engine = PyMemoryEngine(json.dumps(config))

        stored = store_conversation(engine)
        run_searches(engine)
        ok, changes = inferred_add(engine)
        # The marathon memory, unless the model deleted it.
        deleted = {c.id for c in changes if c.action == "DELETE"}
        show_history(engine, next(m.id for m in reversed(stored) if m.id not in deleted))
        print("\nDone.")
        del engine  # release the engine before its history folder goes
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
