"""The built documentation site, opened in a real browser (headless Chromium).

Run by ``make docs-check`` after ``make docs``, which names the site in
NIVRA_DOCS_SITE; skipped otherwise, and when Debian's ``chromium`` is not
installed. The browser is driven over its DevTools protocol; nothing is
downloaded. Pages are served from loopback. A screenshot of the reference
page goes to build/docs-check/.
"""

from __future__ import annotations

import base64
import functools
import html.parser
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SITE = os.environ.get("NIVRA_DOCS_SITE")
SHOTS = ROOT / "build" / "docs-check"
BROWSERS = ("chromium", "chromium-browser")
WAIT = 30.0  # the longest wait for the browser to start, load or search: a bound, not a measure

pytestmark = pytest.mark.skipif(not SITE, reason="checks the built site: run make docs, then make docs-check")


def browser_path() -> str:
    for name in BROWSERS:
        found = shutil.which(name)
        if found:
            return found
    pytest.skip("Chromium is not installed (Debian's chromium package; .ci/run installs it)")


def site_dir() -> Path:
    site = (ROOT / SITE).resolve() if SITE else ROOT
    if not (site / "index.html").is_file():
        pytest.fail(f"no site in {site}: run make docs first")
    return site


# ---- links, checked in the files ---------------------------------------------------------------


class _Page(html.parser.HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.ids: set[str] = set()
        self.links: list[str] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        values = dict(attrs)
        if values.get("id"):
            self.ids.add(values["id"])
        if tag == "a" and values.get("name"):
            self.ids.add(values["name"])
        for attribute in ("href", "src"):
            link = values.get(attribute)
            if link and tag in ("a", "link", "script", "img"):
                self.links.append(link)


@functools.cache
def parsed(path: Path) -> _Page:
    page = _Page()
    page.feed(path.read_text(encoding="utf-8"))
    return page


def test_every_internal_link_resolves():
    site = site_dir()
    broken = []
    pages = sorted(site.rglob("*.html"))
    assert len(pages) > 10
    for page in pages:
        for link in parsed(page).links:
            parts = urllib.parse.urlsplit(link)
            if parts.scheme or parts.netloc or link.startswith(("mailto:", "javascript:")):
                continue
            target = (page.parent / urllib.parse.unquote(parts.path)).resolve() if parts.path else page
            if target.is_dir():
                target = target / "index.html"
            if not target.is_file() or not target.is_relative_to(site):
                broken.append(f"{page.relative_to(site)}: {link}")
            elif parts.fragment and target.suffix == ".html" and parts.fragment not in parsed(target).ids:
                broken.append(f"{page.relative_to(site)}: {link} (no such anchor)")
    assert broken == []


def test_the_pages_are_all_there():
    site = site_dir()
    for name in [
        "index",
        "getting-started",
        "client",
        "connecting",
        "sharded",
        "operations",
        "reference",
        "core",
        "server-and-cli",
        "benchmarks",
        "coming-from-redis-asyncio",
        "changelog",
        "search",
    ]:
        assert (site / f"{name}.html").is_file(), name


# ---- the browser ---------------------------------------------------------------------------------


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args: object) -> None:
        pass


class DevTools:
    """One page of a headless Chromium, driven over the DevTools protocol."""

    def __init__(self, websocket_url: str) -> None:
        from websockets.sync.client import connect

        self.connection = connect(websocket_url, max_size=None, open_timeout=WAIT)
        self.socket = self.connection.__enter__()
        self.next_id = 0
        self.events: list[dict] = []

    def call(self, method: str, **params: object) -> dict:
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv(timeout=WAIT))
            if message.get("id") == self.next_id:
                assert "error" not in message, message["error"]
                return message.get("result", {})
            self.events.append(message)

    def wait_for(self, method: str) -> dict:
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            for event in self.events:
                if event.get("method") == method:
                    self.events.remove(event)
                    return event
            self.events.append(json.loads(self.socket.recv(timeout=WAIT)))
        raise AssertionError(f"no {method} within {WAIT} s")

    def open(self, url: str) -> None:
        self.events.clear()
        self.call("Page.navigate", url=url)
        self.wait_for("Page.loadEventFired")

    def evaluate(self, expression: str) -> object:
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        assert "exceptionDetails" not in result, result["exceptionDetails"]
        return result["result"].get("value")

    def until(self, expression: str) -> object:
        """The value of expression once it is truthy (bounded wait)."""
        deadline = time.monotonic() + WAIT
        while True:
            value = self.evaluate(expression)
            if value or time.monotonic() > deadline:
                return value
            time.sleep(0.1)

    def errors(self) -> list[str]:
        """Console errors, uncaught exceptions and failed loads seen so far."""
        self.call("Runtime.evaluate", expression="0")  # takes in the events sent meanwhile
        found = []
        for event in self.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.exceptionThrown":
                found.append(params["exceptionDetails"].get("text", "exception"))
            elif method == "Runtime.consoleAPICalled" and params.get("type") == "error":
                found.append(" ".join(str(a.get("value", a.get("description"))) for a in params["args"]))
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                found.append(f"{params['entry'].get('text')} {params['entry'].get('url', '')}")
        return found

    def screenshot(self, path: Path, top: float = 0) -> None:
        """The window's view from ``top`` (CSS pixels from the top of the page)."""
        size = self.evaluate("[window.innerWidth, window.innerHeight]")
        clip = {"x": 0, "y": top, "width": size[0], "height": size[1], "scale": 1}
        data = self.call("Page.captureScreenshot", format="png", clip=clip, captureBeyondViewport=True)["data"]
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(base64.b64decode(data))

    def close(self) -> None:
        self.connection.__exit__(None, None, None)


@pytest.fixture(scope="module")
def site_url():
    handler = functools.partial(_Quiet, directory=str(site_dir()))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


@pytest.fixture(scope="module")
def browser():
    binary = browser_path()
    pytest.importorskip("websockets", reason="the websockets package is not installed (make docs installs it)")
    profile = tempfile.mkdtemp(prefix="nivra-docs-check-")
    process = subprocess.Popen(
        [
            binary,
            "--headless=new",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-dev-shm-usage",
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-extensions",
            "--remote-debugging-address=127.0.0.1",
            "--remote-debugging-port=0",
            f"--user-data-dir={profile}",
            "--window-size=1280,900",
            "about:blank",
        ],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        start_new_session=True,
    )
    try:
        port_file = Path(profile) / "DevToolsActivePort"
        deadline = time.monotonic() + WAIT
        while not (port_file.is_file() and port_file.read_text().strip()):
            assert process.poll() is None, "Chromium exited at once"
            assert time.monotonic() < deadline, "Chromium did not open its DevTools port"
            time.sleep(0.1)
        port = port_file.read_text().split()[0]
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=WAIT) as answer:
            targets = json.load(answer)
        page = next(t for t in targets if t.get("type") == "page")
        tools = DevTools(page["webSocketDebuggerUrl"])
        for domain in ("Page", "Runtime", "Log"):
            tools.call(f"{domain}.enable")
        yield tools
        tools.close()
    finally:
        process.terminate()
        try:
            process.wait(WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(WAIT)
        shutil.rmtree(profile, ignore_errors=True)


@pytest.mark.parametrize(
    "page", ["index.html", "reference.html", "getting-started.html", "benchmarks.html", "changelog.html"]
)
def test_page_loads_without_console_errors(browser, site_url, page):
    browser.open(f"{site_url}/{page}")
    assert browser.evaluate("document.readyState") == "complete"
    assert browser.evaluate("document.title")
    assert browser.errors() == []


def test_reference_has_multi_get_with_its_docstring(browser, site_url):
    browser.open(f"{site_url}/reference.html")
    entry = browser.evaluate("""(() => {
        const term = document.getElementById("nivra.Client.multi_get");
        return term ? term.parentElement.innerText : null; })()""")
    assert entry is not None, "no entry for Client.multi_get"
    assert "multi_get" in entry and "The values of keys, in their order, None where missing." in entry
    assert browser.errors() == []
    top = browser.evaluate(
        'document.getElementById("nivra.Client.multi_get").getBoundingClientRect().top + window.scrollY'
    )
    browser.screenshot(SHOTS / "reference.png", top=max(0, top - 300))


def test_benchmark_chart_is_shown(browser, site_url):
    browser.open(f"{site_url}/benchmarks.html")
    assert browser.until(
        "Array.from(document.images).some(i => i.src.endsWith('results.png') && i.complete && i.naturalWidth > 0)"
    )


def test_search_finds_multi_get(browser, site_url):
    browser.open(f"{site_url}/search.html?q=multi_get")
    found = browser.until(
        "Array.from(document.querySelectorAll('#search-results a'))"
        ".map(a => a.getAttribute('href')).filter(h => h.includes('multi_get'))"
    )
    assert found and any("reference.html#nivra.Client.multi_get" in link for link in found), found
    assert browser.errors() == []
    browser.screenshot(SHOTS / "search.png")
