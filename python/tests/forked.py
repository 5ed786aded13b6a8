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


def point_in_child(point, n, on_crash):
    """Runs `point(n)`, which gives back what it saw and the allocations left before the armed
    failure, in a forked child that exits with 121 when a crash finds the heap corrupt and 122
    when it happens inside HDF5. Gives back [seen, left]; seen is {"escaped": ...} when an
    exception left `point`, and `on_crash(status)` when the child died without an answer."""
    import _vellumar_testing as testing

    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        testing.exit_on_crash_placed(121, 122)
        try:
            seen, left = point(n)
            os.write(write_end, json.dumps([seen, left]).encode())
            os._exit(0)
        except BaseException as e:
            os.write(write_end, json.dumps([{"escaped": repr(e)}, 0]).encode())
            os._exit(3)
    os.close(write_end)
    with os.fdopen(read_end) as f:
        text = f.read()
    _, status = os.waitpid(pid, 0)
    return json.loads(text) if text else [on_crash(os.waitstatus_to_exitcode(status)), 0]
