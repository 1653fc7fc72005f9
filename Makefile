# The two commands of the README: `make run` (the main job) and `make test`.
# Each sets up everything it needs from nothing: a virtual environment in
# .venv, the build and test dependencies from PyPI, and the package itself.

PYTHON ?= python3.11
# The interpreter itself; under pyenv, other versions are found by name even
# when they are not the selected one (make test PYTHON=python3.12).
PYTHON_EXE := $(shell $(PYTHON) -c 'import sys; print(sys.executable)' 2>/dev/null || \
	ls -d $$HOME/.pyenv/versions/*/bin/$(PYTHON) 2>/dev/null | tail -n 1)
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
STAMP := $(VENV)/.nivra-installed

SOURCES := pyproject.toml CMakeLists.txt $(shell find native src -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.py' -o -name '*.pyi' \) 2>/dev/null)

.PHONY: run test lint bench soak install clean

$(PY):
	$(PYTHON_EXE) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet "scikit-build-core>=0.10" "cmake>=3.20" ninja "pytest>=8" "hypothesis>=6" mypy

# flock: several shells may rebuild at once; pip must not install concurrently.
$(STAMP): $(PY) $(SOURCES)
	flock $(VENV)/.build-lock $(PIP) install --quiet --no-build-isolation --no-deps .
	touch $@

install: $(STAMP)

run: $(STAMP)
	$(PY) -m nivra.demo

test: lint $(STAMP)
	$(PY) -m pytest -q tests

# Native code uses the public C API only (.ci/lint-native lists what it refuses).
lint:
	$(PYTHON_EXE) .ci/lint-native native

# The peers and extras are optional: a bench row whose peer is missing says
# so and the rest goes on.
bench: $(STAMP)
	-$(PIP) install --quiet uvloop redis hiredis matplotlib
	-command -v redis-server >/dev/null || (command -v apt-get >/dev/null && [ "$$(id -u)" = 0 ] && \
		apt-get install -y -qq redis-server >/dev/null)
	$(PY) bench/run.py

# A million pooled requests: resident memory and allocated blocks must stay flat.
soak: $(STAMP)
	$(PY) bench/soak.py

clean:
	rm -rf build $(VENV) .pytest_cache

# `make sanitize`: the native modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer (own venv, own build directory, so the normal
# build is untouched), then the suite run under them by .ci/sanitize, which
# fails on any report.
SANITIZE_VENV ?= build/venv-sanitize
SANITIZE_PY := $(SANITIZE_VENV)/bin/python
SANITIZE_STAMP := $(SANITIZE_VENV)/.nivra-installed
SANITIZE_FLAGS := -fsanitize=address,undefined

.PHONY: sanitize

$(SANITIZE_PY):
	$(PYTHON_EXE) -m venv $(SANITIZE_VENV)
	$(SANITIZE_PY) -m pip install --quiet --upgrade pip
	$(SANITIZE_PY) -m pip install --quiet "scikit-build-core>=0.10" "cmake>=3.20" ninja "pytest>=8" "hypothesis>=6"

$(SANITIZE_STAMP): $(SANITIZE_PY) $(SOURCES)
	flock $(SANITIZE_VENV)/.build-lock $(SANITIZE_PY) -m pip install --quiet --no-build-isolation --no-deps \
		--config-settings=cmake.define.NIVRA_SANITIZE="$(SANITIZE_FLAGS)" \
		--config-settings=cmake.build-type=RelWithDebInfo \
		--config-settings=build-dir=build/sanitize-{wheel_tag} .
	touch $@

sanitize: $(SANITIZE_STAMP)
	.ci/sanitize $(SANITIZE_VENV)
