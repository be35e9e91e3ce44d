"""The engine, through the Python module, on the real local chat and embedding models."""

import pytest

# Each inferred add is two chat requests: seconds on an idle machine, minutes on a busy one.
pytestmark = pytest.mark.timeout(900)


def test_golden_queries_rank_their_memory_first_and_score_the_same_on_repeat(engine, golden):
    added = engine.add([("user", text) for text in golden["memories"]], user_id="golden",
                       infer=False)
    assert [r.new_value for r in added.results] == golden["memories"]
    ids = [r.id for r in added.results]

    misses = []
    for case in golden["queries"]:
        first = engine.search(case["query"], user_id="golden", limit=3).memories
        again = engine.search(case["query"], user_id="golden", limit=3).memories
        assert [(m.id, m.score) for m in again] == [(m.id, m.score) for m in first]
        if not first or first[0].id != ids[case["expected"]]:
            misses.append((case["query"], [m.text for m in first]))
    assert not misses, "queries whose memory did not rank first: %r" % misses


def snapshot(engine, user_id):
    return {m.id: m.text for m in engine.get_all(user_id=user_id)}


def assert_applied(engine, before, results, after):
    """The stored memories are `before` with exactly the returned changes applied, and each
    changed memory's last history row records its change."""
    expected = dict(before)
    for change in results:
        events = engine.history(change.id)
        assert events, change
        last = events[-1]
        assert (last.action, last.new_value) == (change.action, change.new_value)
        if change.action == "ADD":
            assert change.id not in before
            expected[change.id] = change.new_value
        elif change.action == "UPDATE":
            assert last.old_value == before[change.id]
            expected[change.id] = change.new_value
        else:
            assert change.action == "DELETE", change.action
            assert last.old_value == before[change.id]
            del expected[change.id]
    assert after == expected


def test_inferred_adds_store_a_fact_and_settle_its_contradiction(engine):
    user = "sam"
    engine.add([("user", text) for text in
                ["I live in Oslo.", "I work as a carpenter.", "I drink green tea every morning."]],
               user_id=user, infer=False)
    before = snapshot(engine, user)

    first = engine.add([("user", "I just adopted a dog called Biscuit.")], user_id=user)
    after = snapshot(engine, user)
    assert_applied(engine, before, first.results, after)
    biscuit = [c.id for c in first.results
               if c.action in ("ADD", "UPDATE") and "biscuit" in c.new_value.lower()]
    assert biscuit, [(c.action, c.new_value) for c in first.results]
    top = engine.search("What is the name of my dog?", user_id=user, limit=3).memories
    assert top and top[0].id in biscuit, [m.text for m in top]

    before = after
    second = engine.add([("user", "Correction: my dog is called Peanut, not Biscuit.")],
                        user_id=user)
    after = snapshot(engine, user)
    assert_applied(engine, before, second.results, after)
    changed = {c.id for c in second.results if c.action in ("UPDATE", "DELETE")}
    if not changed & set(biscuit):
        # The model kept the old fact: then the new one is stored beside it.
        assert set(biscuit) <= set(after)
        assert any("peanut" in text.lower() for text in after.values()), after
