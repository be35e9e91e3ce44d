"""The stand-ins themselves: what other suites rely on when they script them."""

import base64
import http.client
import json
import socket
import ssl
import threading

import pytest

from vyrn_fakes import server as fake_server
from vyrn_fakes.client import FakeServices
from vyrn_fakes.testca import make_test_ca


def post(services, path, body, headers=None, connection=None):
    conn = connection or http.client.HTTPConnection("127.0.0.1", services.port, timeout=30)
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    conn.request("POST", path, data, {"Content-Type": "application/json", **(headers or {})})
    reply = conn.getresponse()
    payload = reply.read()
    if connection is None:
        conn.close()
    return reply.status, payload


def chat(services, text):
    status, payload = post(services, "/v1/chat/completions",
                           {"model": "m", "messages": [{"role": "user", "content": text}]})
    assert status == 200
    return json.loads(payload)["choices"][0]["message"]["content"]


def test_chat_replies_follow_the_content_not_the_order(fake_services):
    fake_services.script([
        {"match": {"route": "chat", "text_contains": "apple"},
         "reply": {"content": "A", "delay_ms": 200}},
        {"match": {"route": "chat", "text_contains": "pear"}, "reply": {"content": "P"}},
        {"match": {"route": "chat", "text_contains": ["plum", "kiwi"]}, "reply": {"content": None}},
    ])
    results = {}
    slow = threading.Thread(target=lambda: results.update(apple=chat(fake_services, "an apple")))
    slow.start()
    fake_services.wait(1)
    results["pear"] = chat(fake_services, "a pear")  # arrives second, answered first
    slow.join()
    assert results == {"apple": "A", "pear": "P"}
    assert chat(fake_services, "plum and kiwi") is None
    assert chat(fake_services, "plum alone") == "{}"  # the default reply


def test_chat_rules_see_text_parts_of_image_messages(fake_services):
    fake_services.script([{"match": {"text_contains": "describe"}, "reply": {"content": "a cat"}}])
    status, payload = post(fake_services, "/chat/completions", {"model": "m", "messages": [
        {"role": "user", "content": [
            {"text": "describe this", "type": "text"},
            {"image_url": {"url": "http://img/1.png"}, "type": "image_url"}]}]})
    assert status == 200
    assert json.loads(payload)["choices"][0]["message"]["content"] == "a cat"


def test_embeddings_are_a_pure_function_of_the_text(fake_services):
    fake_services.embeddings({"fixed": [0.5, -0.25]}, dims=6)
    status, payload = post(fake_services, "/v1/embeddings",
                           {"model": "m", "input": ["fixed", "free", "free", "other"]})
    assert status == 200
    vectors = [d["embedding"] for d in json.loads(payload)["data"]]
    assert vectors[0] == [0.5, -0.25]
    assert vectors[1] == vectors[2] != vectors[3]
    assert all(len(v) == 6 and all(-1 <= x < 1 and (x * 128).is_integer() for x in v)
               for v in vectors[1:])
    # The same text gives the same vector in another process too.
    with FakeServices() as other:
        other.embeddings({}, dims=6)
        _, again = post(other, "/embeddings", {"model": "m", "input": "free"})
    assert json.loads(again)["data"][0]["embedding"] == vectors[1]


def test_scripted_errors_replace_the_reply(fake_services):
    fake_services.script([
        {"match": {"route": "embeddings"}, "reply": {"status": 503, "body": "try later"}},
        {"match": {"route": "chat"},
         "reply": {"status": 200, "body_b64": base64.b64encode(b"\xff{").decode()}},
    ])
    assert post(fake_services, "/embeddings", {"input": ["x"]}) == (503, b"try later")
    assert post(fake_services, "/chat/completions", {"messages": []}) == (200, b"\xff{")


def test_a_rule_can_refuse_blank_embedding_inputs(fake_services):
    fake_services.script([{"match": {"route": "embeddings", "blank_input": True},
                           "reply": {"status": 400, "body": "blank"}}])
    for texts in (["a", ""], [" \t"], "", ["\u3000"]):
        assert post(fake_services, "/embeddings", {"input": texts}) == (400, b"blank"), texts
    for texts in (["a", " b "], "x", []):
        assert post(fake_services, "/embeddings", {"input": texts})[0] == 200, texts


def test_a_refusal_can_repeat_the_request_headers(fake_services):
    fake_services.script([
        {"match": {"route": "chat"}, "reply": {"echo_headers": "text"}},
        {"match": {"route": "embeddings"}, "reply": {"echo_headers": True}},
    ])
    key = {"Authorization": "Bearer sk-echo/1"}
    status, text = post(fake_services, "/chat/completions", {"messages": []}, key)
    assert status == 401
    assert b"\nAuthorization: Bearer sk-echo/1\n" in text
    status, payload = post(fake_services, "/embeddings", {"input": ["x"]}, key)
    assert status == 401
    assert json.loads(payload)["error"]["headers"]["Authorization"] == "Bearer sk-echo/1"


def test_unreadable_requests_and_unknown_paths(fake_services):
    assert post(fake_services, "/embeddings", b"not json")[0] == 400
    assert post(fake_services, "/embeddings", {"input": [1]})[0] == 400
    assert post(fake_services, "/nowhere", {})[0] == 404


def test_request_log_keeps_path_headers_and_exact_bytes(fake_services):
    connection = http.client.HTTPConnection("127.0.0.1", fake_services.port, timeout=30)
    post(fake_services, "/v1/embeddings", b'{"input":["\xc3\xa9"]}',
         {"Authorization": "Bearer k"}, connection)
    post(fake_services, "/v1/embeddings", b"\xff\xfe", {}, connection)
    connection.close()
    # The stand-in logs the status after the reply's last byte: wait for both to end.
    first, second = fake_services.wait(2, "ended")
    assert first["path"] == "/v1/embeddings"
    assert ["Authorization", "Bearer k"] in first["headers"]
    assert first["body"] == '{"input":["\u00e9"]}'
    assert second["body"] is None
    assert base64.b64decode(second["body_b64"]) == b"\xff\xfe"
    assert first["client_port"] == second["client_port"]  # one kept-alive connection
    assert (first["status"], second["status"]) == (200, 400)
    assert first["started"] <= first["ended"] <= second["started"]


@pytest.fixture
def idle_server():
    """The stand-ins' server in this process, listening but not yet accepting."""
    server = fake_server.Server(fake_server.State())
    started = []

    def serve():
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        started.append(thread)

    yield server, serve
    if started:
        server.shutdown()
    server.server_close()


def test_simultaneous_connections_wait_in_the_listen_queue(idle_server):
    server, serve = idle_server
    port = server.server_address[1]
    # Before the server accepts anything, the kernel queues every connection; one it
    # dropped would never connect (a SYN past a full queue is discarded).
    clients = [socket.create_connection(("127.0.0.1", port), timeout=3) for _ in range(64)]
    serve()
    statuses = []
    for sock in clients:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        connection.sock = sock
        connection.request("POST", "/v1/embeddings", b'{"input":["x"]}')
        statuses.append(connection.getresponse().status)
        connection.close()
    assert statuses == [200] * 64


def test_the_status_is_logged_before_the_reply_leaves(idle_server, monkeypatch):
    server, serve = idle_server
    seen = []
    original = fake_server.Handler.send_response

    def send_response(handler, code, message=None):
        seen.append([e["status"] for e in server.state.snapshot()])
        original(handler, code, message)

    monkeypatch.setattr(fake_server.Handler, "send_response", send_response)
    serve()
    connection = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=30)
    for body in (b'{"input":["x"]}', b"\xff"):
        connection.request("POST", "/v1/embeddings", body)
        connection.getresponse().read()
    connection.close()
    assert seen == [[200], [200, 400]]


def test_a_client_that_leaves_during_a_delay_is_logged_as_aborted(fake_services):
    fake_services.script([{"match": {}, "reply": {"delay_ms": 60000}}])
    connection = http.client.HTTPConnection("127.0.0.1", fake_services.port, timeout=30)
    connection.request("POST", "/embeddings", b'{"input":[]}')
    fake_services.wait(1)
    connection.close()
    (entry,) = fake_services.wait(1, state="aborted")
    assert entry["aborted"] and entry["status"] is None


def test_tls_with_a_test_authority(tmp_path):
    paths = make_test_ca(str(tmp_path))
    with FakeServices(paths["localhost"]["cert"], paths["localhost"]["key"]) as services:
        context = ssl.create_default_context(cafile=paths["ca"])
        connection = http.client.HTTPSConnection("localhost", services.port, context=context,
                                                 timeout=30)
        status, _ = post(services, "/embeddings", {"input": ["x"]}, connection=connection)
        connection.close()
        assert status == 200
        with pytest.raises(ssl.SSLCertVerificationError):
            untrusted = http.client.HTTPSConnection("localhost", services.port, timeout=30,
                                                    context=ssl.create_default_context())
            untrusted.request("POST", "/embeddings", b"{}")
