"""A short demonstration of the vellumar module."""
import vellumar

print(f"vellumar {vellumar.__version__} imported from {vellumar.__file__}")
