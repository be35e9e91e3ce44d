"""The Cohere rerank route of the stand-ins."""

import http.client
import json


def rerank(services, body):
    conn = http.client.HTTPConnection("127.0.0.1", services.port, timeout=30)
    conn.request("POST", "/v2/rerank", json.dumps(body).encode(),
                 {"Content-Type": "application/json"})
    reply = conn.getresponse()
    payload = reply.read()
    conn.close()
    return reply.status, json.loads(payload)


def test_scores_by_query_words_best_first_cut_to_top_n(fake_services):
    status, reply = rerank(fake_services, {
        "model": "m", "query": "Red apple", "top_n": 2,
        "documents": ["blue car", "an apple", "red apple", "apple red"]})
    assert status == 200
    assert reply["results"] == [{"index": 2, "relevance_score": 1.0},
                                {"index": 3, "relevance_score": 1.0}]


def test_rules_match_query_and_documents(fake_services):
    fake_services.script([{"match": {"route": "rerank", "text_contains": "needle"},
                           "reply": {"json": {"results": [{"index": 9, "relevance_score": 2}]}}}])
    _, reply = rerank(fake_services, {"model": "m", "query": "q", "documents": ["a needle"],
                                      "top_n": 1})
    assert reply == {"results": [{"index": 9, "relevance_score": 2}]}
    status, reply = rerank(fake_services, {"model": "m", "query": "q", "documents": [1]})
    assert status == 400
    assert fake_services.requests()[0]["route"] == "rerank"
