"""Runs work in a forked child of the test process."""
import json
import os


def in_child(work):
    """Runs `work` in a forked child and gives back what it returned (through JSON). The child
    leaves through os._exit, as a multiprocessing worker does."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            os.write(write_end, json.dumps(work()).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        text = f.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return json.loads(text)
