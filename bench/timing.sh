# Shared by the benchmark scripts: best wall time of a few runs of a command, in seconds.
best_of() {
    local runs=$1
    shift
    python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
best = None
for _ in range(runs):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    took = time.perf_counter() - start
    best = took if best is None or took < best else best
print(f"{best:.4f}")
PY
}
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
