"""The serial test machines of tools/serial-vm: what goes into a machine (image), the running
machine and its lines (machine), and what is checked on it (cases)."""
