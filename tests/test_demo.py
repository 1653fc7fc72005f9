"""The example session, in a short form, end to end."""

from nivra import demo


def test_example_session_runs_and_checks_its_replies(capsys):
    demo.main(["--tasks", "20", "--rounds", "5", "--batch", "100"])
    out = capsys.readouterr().out
    client_part, pool_part = out.split("The low-level layer")
    assert "incr counter -> 42" in client_part and "100 results, all ok" in client_part
    assert "100 requests, every task got its own replies, 1 connection" in client_part
    assert "get greeting -> b'h\\xc3\\xa9llo'" in out
    assert "incr counter -> b'42'" in out
    assert "100 replies, all ok" in out
    assert "100 requests, every task got its own replies" in out
    assert "Throughput:" in out and out.rstrip().endswith("Reference server stopped")
