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

.PHONY: run test bench install clean

$(PY):
	$(PYTHON_EXE) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet "scikit-build-core>=0.10" "cmake>=3.20" ninja "pytest>=8" "hypothesis>=6"

# flock: several shells may rebuild at once; pip must not install concurrently.
$(STAMP): $(PY) $(SOURCES)
	flock $(VENV)/.build-lock $(PIP) install --quiet --no-build-isolation --no-deps .
	touch $@

install: $(STAMP)

run: $(STAMP)
	$(PY) -m nivra.demo

test: $(STAMP)
	$(PY) -m pytest -q tests

bench: $(STAMP)
	-$(PIP) install --quiet uvloop
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV) .pytest_cache
