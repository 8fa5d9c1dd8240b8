"""What the test suite and the benchmark share: the servers they start on loopback, each in a
process of its own (launch), and the readers of what strace saw a process do (trace)."""
