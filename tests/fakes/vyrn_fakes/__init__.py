"""Scripted stand-ins for cloud APIs, used by the C++ and Python test suites."""
