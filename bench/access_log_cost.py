#!/usr/bin/env python3
"""What the access log costs kiv-server at full keep-alive load on 127.0.0.1.

One run of each side, as bench/run.sh makes, moves by more than the few percent
the log costs when other work shares the machine. So this alternates
`kiv-server --headless --keep-alive` without and with `--access-log FILE` for
ROUNDS rounds (which goes first alternates too), each a fresh instance under
wrk -t2 -c32 for SECONDS, and compares the medians of requests/s and of p99. It
also checks that the log holds a line for every answer: a log that dropped lines
would look cheap.

Usage: access_log_cost.py ROUNDS SECONDS KIV_SERVER OUTPUT_DIR
"""

import os
import statistics
import sys

from compare import ServerFailed, count_lines, run_wrk, start_printing_port


def main():
    rounds, seconds = int(sys.argv[1]), int(sys.argv[2])
    kiv, folder = os.path.abspath(sys.argv[3]), os.path.abspath(sys.argv[4])
    os.makedirs(folder, exist_ok=True)
    log = f"{folder}/access-cost.log"
    sides = {"without": [], "with --access-log FILE": []}
    short_lines = 0
    for round_number in range(rounds):
        order = list(sides) if round_number % 2 == 0 else list(reversed(sides))
        for side in order:
            extra = ["--access-log", log] if side != "without" else []
            if os.path.exists(log):
                os.remove(log)
            server = start_printing_port([kiv, "--headless", "--port", "0", "--keep-alive", *extra])
            try:
                result = run_wrk(server.port, [], seconds)
            finally:
                server.stop()
            sides[side].append(result)
            if extra:
                short_lines += max(0, result["requests"] - count_lines(log))
            print(f"round {round_number + 1}, {side}: {result['rps']:,.0f} req/s, "
                  f"p99 {result['p99']:.2f} ms", flush=True)
    plain, logged = ({key: statistics.median(result[key] for result in results)
                      for key in ("rps", "p99")} for results in sides.values())
    print(f"\nmedians of {rounds} rounds of {seconds} s: {plain['rps']:,.0f} req/s without the "
          f"log, {logged['rps']:,.0f} with it ({logged['rps'] / plain['rps'] - 1:+.1%}); p99 "
          f"{plain['p99']:.2f} ms and {logged['p99']:.2f} ms; {short_lines} answers without a line")
    return 1 if short_lines else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except ServerFailed as failure:
        print(f"FAILED: {failure}")
        sys.exit(1)
