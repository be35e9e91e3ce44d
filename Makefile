# vyrn — build and test entry points.
#   make test                 install what is missing, build, run CTest then pytest
#   make test SANITIZE=address   the same under ASan+UBSan (SANITIZE=thread: TSan)
#   make run                  the quickstart on real local models (scripts/models.sh)
#   make build | make clean | make bench | make fuzz

SHELL := /bin/bash
.DEFAULT_GOAL := test

SANITIZE ?=
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),)
BUILD_DIR ?= build
else ifeq ($(SANITIZE),address)
BUILD_DIR ?= build-asan
else ifeq ($(SANITIZE),thread)
BUILD_DIR ?= build-tsan
else
$(error SANITIZE must be empty, address or thread)
endif

# The wheel (build-wheel/) and the test build compile the same sources with the same flags:
# let ccache share their objects across the two build folders.
export CCACHE_NOHASHDIR := true
# Paths under the checkout are hashed relative to it, so checkouts side by side share them too.
export CCACHE_BASEDIR := $(CURDIR)

VENV := .venv
PY := $(VENV)/bin/python
DEPS_STAMP := $(BUILD_DIR)/.deps-stamp
VENV_STAMP := $(VENV)/.stamp

# Debian packages the build and the tests need (installed only when absent).
DEB_PACKAGES := g++ cmake ninja-build ccache pkg-config openssl ca-certificates \
  libboost1.81-dev libboost-url1.81-dev libcurl4-openssl-dev nlohmann-json3-dev \
  libfmt-dev libicu-dev libsqlite3-dev libssl-dev libgtest-dev libgmock-dev libgrpc++-dev \
  python3-venv maven openjdk-17-jdk-headless locales

.PHONY: test build configure clean deps venv models ctest pytest typecheck wheel wheel-check bench fuzz run

deps: $(DEPS_STAMP)
$(DEPS_STAMP): Makefile
	@missing=$$(for p in $(DEB_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; \
	  done); \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; \
	  elif command -v sudo >/dev/null; then SUDO=sudo; \
	  else \
	    echo "missing Debian packages:" $$missing; \
	    echo "there is no sudo here: install them as root, then run make again:"; \
	    echo "  apt-get update && apt-get install -y --no-install-recommends" $$missing; \
	    exit 1; \
	  fi; \
	  echo "installing:" $$missing; \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi
	@mkdir -p $(BUILD_DIR) && touch $@

venv: $(VENV_STAMP)
$(VENV_STAMP): requirements-dev.txt | $(DEPS_STAMP)
	@[ -x $(PY) ] || python3 -m venv $(VENV)
	$(PY) -m pip install -q --disable-pip-version-check -r requirements-dev.txt
	@touch $@

# Configuring every time is cheap and picks up component folders that appeared since.
configure: | $(DEPS_STAMP) $(VENV_STAMP)
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DVYRN_SANITIZE=$(SANITIZE) -DVYRN_PYTHON=$(abspath $(PY)) > $(BUILD_DIR)/configure.log \
	  || { cat $(BUILD_DIR)/configure.log; exit 1; }

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The local model servers of the interop label, installed before any test starts: on a
# fresh machine this compiles llama.cpp for minutes, which must not overlap the suites.
models: | $(VENV_STAMP)
	scripts/models.sh install

ctest: build models
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# A sanitized module loads into the plain interpreter with its runtime preloaded.
ifeq ($(SANITIZE),address)
PYTEST_ENV := LD_PRELOAD="$(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)" ASAN_OPTIONS=detect_leaks=0
else ifeq ($(SANITIZE),thread)
PYTEST_ENV := LD_PRELOAD="$(shell g++ -print-file-name=libtsan.so) $(shell g++ -print-file-name=libstdc++.so)" \
  TSAN_OPTIONS="suppressions=$(abspath tests/python/tsan.supp) $(TSAN_OPTIONS)"
endif

pytest: build
	@if [ -d tests/python ]; then \
	  VYRN_BUILD_DIR=$(abspath $(BUILD_DIR)) $(PYTEST_ENV) $(PY) -m pytest -q tests/python; \
	fi

# The module's type information checked against the built module, and the quickstart
# checked strictly against it.
typecheck: build
	MYPYPATH=bindings/vyrn-python PYTHONPATH=$(abspath $(BUILD_DIR))/bindings/vyrn-python $(PYTEST_ENV) \
	  $(PY) -m mypy.stubtest _vyrn
	MYPYPATH=bindings/vyrn-python $(PY) -m mypy --strict --cache-dir $(BUILD_DIR)/mypy-cache \
	  examples/quickstart.py

# The one cp310-abi3 wheel, repaired to manylinux: dist/vyrn-*-cp310-abi3-manylinux_*.whl.
wheel: | $(DEPS_STAMP) $(VENV_STAMP)
	bindings/vyrn-python/build-wheel $(abspath $(PY))

# The wheel built and repaired, audited, installed into fresh Python 3.10 and 3.13
# environments (where neither is found: the Python of .venv) and checked there.
wheel-check: | $(DEPS_STAMP) $(VENV_STAMP)
	@if [ -z "$(SANITIZE)" ]; then bindings/vyrn-python/check-wheel $(abspath $(PY)); fi

test: ctest pytest typecheck wheel-check

# Installs the module into .venv (scikit-build-core keeps its build folder, so a second
# run only relinks), starts both model servers, runs the quickstart, stops the servers.
run: | $(DEPS_STAMP) $(VENV_STAMP)
	$(PY) -m pip install -q --disable-pip-version-check .
	scripts/models.sh run $(BUILD_DIR)/run-servers $(PY) examples/quickstart.py

bench: | $(DEPS_STAMP) $(VENV_STAMP)
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVYRN_BUILD_BENCH=ON \
	  -DVYRN_BUILD_TESTS=OFF -DVYRN_PYTHON=$(abspath $(PY))
	cmake --build build-bench -j $(JOBS)
	@[ -x bench/run ] && bench/run build-bench || true

fuzz: | $(DEPS_STAMP)
	@[ -x fuzz/run ] && fuzz/run || echo "no fuzz targets"

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-wheel dist
