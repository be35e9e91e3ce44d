"""Cohere rerank (version 2): POST /v2/rerank.

By default every document is scored by the share of the query's words (lower-cased,
split at white space) that it contains, and the results come best first (ties by
position), cut to "top_n". A rule's reply "json" replaces the whole body, so tests can
script any results, indices out of range included.
"""

from . import common


def _rerank_text(request):
    """The query and the documents, one per line: what rerank rules match on."""
    try:
        body = request.json()
    except common.BadRequest:
        return request.body.decode("utf-8", "replace")
    if not isinstance(body, dict):
        return ""
    documents = [d for d in body.get("documents") or [] if isinstance(d, str)]
    return "\n".join([str(body.get("query", ""))] + documents)


def _score(query, document):
    words = query.lower().split()
    if not words:
        return 0.0
    text = document.lower()
    return sum(1 for w in words if w in text) / len(words)


def rerank(state, request, spec):
    body = request.json()
    if not isinstance(body, dict):
        raise common.BadRequest("body must be an object")
    query = body.get("query")
    documents = body.get("documents")
    if not isinstance(query, str):
        raise common.BadRequest("query must be a string")
    if not isinstance(documents, list) or not all(isinstance(d, str) for d in documents):
        raise common.BadRequest("documents must be an array of strings")
    top_n = body.get("top_n", len(documents))
    if not isinstance(top_n, int) or top_n < 0:
        raise common.BadRequest("top_n must be a non-negative integer")
    scored = sorted(((_score(query, d), i) for i, d in enumerate(documents)),
                    key=lambda pair: (-pair[0], pair[1]))
    return common.json_reply({
        "id": f"rerank-{state.next_number()}",
        "results": [{"index": i, "relevance_score": s} for s, i in scored[:top_n]],
        "meta": {"api_version": {"version": "2"}, "billed_units": {"search_units": 1}},
    })


ROUTES = [
    common.Route("rerank", "POST", r"/v2/rerank$", rerank, _rerank_text),
]
