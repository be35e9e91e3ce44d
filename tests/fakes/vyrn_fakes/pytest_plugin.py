"""pytest fixtures for the stand-ins. Load with

    pytest_plugins = ["vyrn_fakes.pytest_plugin"]

(with tests/fakes on sys.path). `fake_services` gives a freshly reset FakeServices whose
process lives for the whole session.
"""

import pytest

from .client import FakeServices


@pytest.fixture(scope="session")
def fake_services_process():
    with FakeServices() as services:
        yield services


@pytest.fixture
def fake_services(fake_services_process):
    fake_services_process.reset()
    return fake_services_process
