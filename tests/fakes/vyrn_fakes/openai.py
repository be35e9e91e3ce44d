"""OpenAI-compatible chat completions and embeddings, under any path prefix.

Chat: the reply's message content is the matching rule's "content" (a string or null),
else "{}". Embeddings: one vector per input text, from the embedding table when it holds
the text, else derived from the text's SHA-256 digest: `dims` values, each a multiple
of 1/128 in [-1, 1), so they travel through 32-bit floats unchanged.
"""

import hashlib
import time

from . import common


def derived_embedding(text, dims):
    values = []
    block = 0
    while len(values) < dims:
        digest = hashlib.sha256(text.encode("utf-8") + b"\x00" + str(block).encode()).digest()
        values.extend((b - 128) / 128.0 for b in digest)
        block += 1
    return values[:dims]


def _chat_text(request):
    """The texts of all messages, one per line: what chat rules match on."""
    try:
        body = request.json()
    except common.BadRequest:
        return request.body.decode("utf-8", "replace")
    parts = []
    for message in body.get("messages") or []:
        content = message.get("content") if isinstance(message, dict) else None
        if isinstance(content, str):
            parts.append(content)
        elif isinstance(content, list):
            parts.extend(p.get("text", "") for p in content if isinstance(p, dict))
    return "\n".join(parts)


def _embedding_texts(body):
    texts = body.get("input")
    if isinstance(texts, str):
        return [texts]
    if not isinstance(texts, list) or not all(isinstance(t, str) for t in texts):
        raise common.BadRequest("input must be a string or an array of strings")
    return texts


def _embedding_text(request):
    try:
        return "\n".join(_embedding_texts(request.json()))
    except common.BadRequest:
        return request.body.decode("utf-8", "replace")


def has_blank_input(request):
    """Whether an embeddings request holds an input text that is empty or only blanks
    (OpenAI's service refuses an empty string with 400)."""
    try:
        body = request.json()
        return isinstance(body, dict) and any(not t.strip() for t in _embedding_texts(body))
    except common.BadRequest:
        return False


def chat(state, request, spec):
    body = request.json()
    if not isinstance(body, dict) or not isinstance(body.get("messages"), list):
        raise common.BadRequest("messages must be an array")
    content = spec.get("content", "{}")
    return common.json_reply({
        "id": f"chatcmpl-{state.next_number()}",
        "object": "chat.completion",
        "created": int(time.time()),
        "model": body.get("model", ""),
        "choices": [{
            "index": 0,
            "message": {"role": "assistant", "content": content},
            "finish_reason": "stop",
        }],
        "usage": {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0},
    })


def embeddings(state, request, spec):
    body = request.json()
    if not isinstance(body, dict):
        raise common.BadRequest("body must be an object")
    texts = _embedding_texts(body)
    dims = spec.get("dims")
    return common.json_reply({
        "object": "list",
        "data": [{"object": "embedding", "index": i, "embedding": state.embedding_of(t, dims)}
                 for i, t in enumerate(texts)],
        "model": body.get("model", ""),
        "usage": {"prompt_tokens": 0, "total_tokens": 0},
    })


ROUTES = [
    common.Route("chat", "POST", r"/chat/completions$", chat, _chat_text),
    common.Route("embeddings", "POST", r"/embeddings$", embeddings, _embedding_text),
]
