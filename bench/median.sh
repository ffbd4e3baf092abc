# Sourced by the benchmarks: `median CMD...` prints the median wall time in
# seconds of $runs runs of the command (its output dropped).
median() {
  python3 - "$runs" "$@" <<'PY'
import subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
times = []
for _ in range(runs):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    times.append(time.perf_counter() - start)
times.sort()
print(f"{times[len(times) // 2]:.4f}")
PY
}
