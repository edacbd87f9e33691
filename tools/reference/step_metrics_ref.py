#!/usr/bin/env python3
"""Reference for the step-response metrics, written apart from the C++ code.

Generates step responses, computes their metrics here with numpy in the style of
python-control's step_info, feeds each response to the metrics probe program given as the
first argument and compares every value. Exit 0 when all agree, 1 on any difference, 77 when
numpy is missing, 2 on bad usage or a probe that fails.

Probe input: "step prediv deadband maxOutput maxFault cycleSeconds endedEarly", then one
"e u" line per sample ("-" for a missing value). Probe output: one JSON object, NaN as null,
infinities as "inf" / "-inf".
"""

import json
import math
import subprocess
import sys

try:
    import numpy as np
except ImportError:
    print("skipped: numpy not installed")
    sys.exit(77)

SETTLING_THRESHOLD = 0.02
RISE_LIMITS = (0.1, 0.9)
REL_TOL = 1e-9
INFO_KEYS = ("finalValue", "riseTime", "settlingTime", "settlingTimeDeadband", "settlingMin",
             "settlingMax", "overshootPct", "undershootPct", "peak", "peakTime")
NAN = float("nan")


def step_info(t, y, final, step, deadband):
    info = dict.fromkeys(INFO_KEYS, NAN)
    info["finalValue"] = final
    if final == 0 or not np.isfinite(final):
        return info
    sgn = np.sign(final)
    n = len(t)

    peak_index = np.abs(y).argmax()
    info["peak"] = np.abs(y[peak_index])
    info["peakTime"] = t[peak_index]

    outside = np.abs(y / final - 1) >= SETTLING_THRESHOLD
    # Around the command: within 2 % of the step, or within the deadband plus the count the
    # controller hunts beyond it.
    off = np.abs(y - step)
    held = (off < SETTLING_THRESHOLD * abs(step)) | (off <= (deadband + 1 if deadband > 0 else -1))
    for key, mask in (("settlingTime", outside), ("settlingTimeDeadband", ~held)):
        idx = np.where(mask)[0]
        settled = idx[-1] + 1 if idx.size else 0
        info[key] = t[settled] if settled < n else NAN

    lower = np.where(sgn * (y - RISE_LIMITS[0] * final) >= 0)[0]
    upper = np.where(sgn * (y - RISE_LIMITS[1] * final) >= 0)[0]
    if lower.size and upper.size:
        info["riseTime"] = t[upper[0]] - t[lower[0]]
        info["settlingMin"] = min(y[upper[0]:].min(), final)
        info["settlingMax"] = max(y[upper[0]:].max(), final)

    y_os = (sgn * y).max()
    dy_os = np.abs(y_os) - np.abs(final)
    info["overshootPct"] = np.abs(100.0 * dy_os / final) if dy_os > 0 else 0.0
    y_us = y[(sgn * y).argmin()]
    info["undershootPct"] = -100.0 * y_us / final if sgn * y_us < 0 else 0.0
    return {k: float(v) for k, v in info.items()}


def metrics(case):
    e = np.asarray(case["e"], dtype=float)
    u = np.asarray(case["u"], dtype=float)
    step, prediv = case["step"], case["prediv"]
    n = len(e)
    out = {"samples": n, "fault": bool(np.any(np.abs(e) > case["maxFault"]))}
    out["cutShort"] = out["fault"] or case["endedEarly"]
    max_out = case["maxOutput"]
    out["clampShare"] = NAN if math.isnan(max_out) or u.size == 0 else \
        float(np.mean(np.abs(u) >= max_out))
    undefined = {k: NAN for k in INFO_KEYS}
    out.update(valid=False, byLastSample=undefined, byCommand=undefined, steadyStateError=NAN,
               iae=NAN, ise=NAN, itae=NAN, itaeDeadband=NAN, tailRms=NAN)
    with np.errstate(all="ignore"):
        y = step - e
    if step == 0:
        return dict(out, reason="zero step")
    if n < 3:
        return dict(out, reason="fewer than 3 samples")
    if prediv < 1:
        return dict(out, reason="prediv below 1")
    if not np.all(np.isfinite(y)):
        return dict(out, reason="non-finite sample")

    deadband = case["deadband"] if np.isfinite(case["deadband"]) and case["deadband"] > 0 else 0.0
    t = np.arange(n) * float(prediv)
    out.update(valid=True, reason="",
               byLastSample=step_info(t, y, y[-1], float(step), deadband),
               byCommand=step_info(t, y, float(step), float(step), deadband))

    seconds = case["cycleSeconds"]
    dt = prediv * seconds if np.isfinite(seconds) and seconds > 0 else float(prediv)
    tk = np.arange(n) * dt
    err = np.abs(step - y)
    tail = -(-n // 10)
    out.update(iae=np.sum(err * dt), ise=np.sum(err**2 * dt), itae=np.sum(tk * err * dt),
               itaeDeadband=np.sum(np.where(err > deadband, tk * err * dt, 0.0)),
               steadyStateError=step - np.mean(y[-tail:]),
               tailRms=np.sqrt(np.mean((step - y[-tail:]) ** 2)))
    return out


def second_order(zeta, wn, n, prediv):
    """Unit step response of wn^2 / (s^2 + 2 zeta wn s + wn^2) at t = k * prediv cycles."""
    t = np.arange(n) * float(prediv)
    if zeta < 1:
        wd = wn * np.sqrt(1 - zeta**2)
        return 1 - np.exp(-zeta * wn * t) * (np.cos(wd * t) +
                                             zeta / np.sqrt(1 - zeta**2) * np.sin(wd * t))
    if zeta == 1:
        return 1 - np.exp(-wn * t) * (1 + wn * t)
    root = np.sqrt(zeta**2 - 1)
    p1, p2 = wn * (zeta - root), wn * (zeta + root)
    return 1 - (p2 * np.exp(-p1 * t) - p1 * np.exp(-p2 * t)) / (p2 - p1)


def case_from(name, step, positions, prediv=1, deadband=0.0, max_output=NAN, max_fault=NAN,
              cycle_seconds=0.0, ended_early=False, start=0.0, gain=0.8, u_count=None):
    positions = np.asarray(positions, dtype=float) + start
    e = step - positions
    u = np.clip(gain * e, -max_output, max_output) if not math.isnan(max_output) else gain * e
    if u_count is not None:
        u = u[:u_count]
    return {"name": name, "step": step, "prediv": prediv, "deadband": deadband,
            "maxOutput": max_output, "maxFault": max_fault, "cycleSeconds": cycle_seconds,
            "endedEarly": ended_early, "e": list(e), "u": list(u)}


def cases():
    rng = np.random.default_rng(7)
    out = []
    for prediv in (1, 3, 10):
        n = max(12, 600 // prediv)
        wn = 0.05
        under = second_order(0.3, wn, n, prediv)
        out += [
            case_from(f"under-damped /{prediv}", 500, 500 * under, prediv, 15, 300, 800),
            case_from(f"critically damped /{prediv}", 500,
                      500 * second_order(1.0, wn, n, prediv), prediv, cycle_seconds=0.0005),
            case_from(f"over-damped /{prediv}", 200, 200 * second_order(2.5, wn, n, prediv),
                      prediv, 2, 100, start=37.0),
            case_from(f"noisy /{prediv}", 1000,
                      1000 * under + rng.normal(0, 3, n), prediv, 25, 600, cycle_seconds=0.001),
            case_from(f"quantized /{prediv}", 100, np.round(100 * under), prediv, 2, 60,
                      start=-12.0),
            case_from(f"negative step /{prediv}", -300, np.round(-300 * under), prediv, 3, 200,
                      500),
        ]
    over = second_order(2.5, 0.05, 40, 1)
    t = np.arange(300.0)
    dip = 0.25 * (t / 20) * np.exp(1 - t / 20)  # pulls the response the wrong way first
    out += [
        case_from("undershoot up", 250, np.round(250 * (second_order(1.5, 0.05, 300, 1) - dip)),
                  1, 3),
        case_from("undershoot down", -250, -250 * (second_order(0.6, 0.05, 300, 1) - dip), 1, 3),
        case_from("short of 90 %", 400, 400 * over, 1, 0, 250, ended_early=True),
        case_from("short of the step", 400, 380 * second_order(1.0, 0.1, 90, 1), 1),
        case_from("short of the step down", -400, -380 * second_order(1.0, 0.1, 90, 1), 1),
        case_from("fault", 300, 330 * second_order(0.1, 0.1, 80, 1), 1, 0, 200, 250),
        case_from("fewer outputs", 100, 100 * second_order(0.5, 0.1, 50, 2), 2, 1, 50,
                  u_count=17),
        case_from("no motion", 80, np.full(30, 5.0), 4, 1, 50),
        case_from("zero step", 0, np.arange(20.0), 1),
        case_from("two samples", 50, [0.0, 10.0], 1),
    ]
    return out


def probe_input(case):
    head = [case["step"], case["prediv"], case["deadband"], case["maxOutput"], case["maxFault"],
            case["cycleSeconds"], int(case["endedEarly"])]
    lines = [" ".join(repr(float(v)) if isinstance(v, float) else str(v) for v in head)]
    rows = max(len(case["e"]), len(case["u"]))
    for k in range(rows):
        cols = [repr(float(c[k])) if k < len(c) else "-" for c in (case["e"], case["u"])]
        lines.append(" ".join(cols))
    return "\n".join(lines) + "\n"


def from_json(v):
    if v is None:
        return NAN
    if v in ("inf", "-inf"):
        return float(v)
    return v


def flatten(m):
    flat = {}
    for key, value in m.items():
        if isinstance(value, dict):
            for sub, v in value.items():
                flat[f"{key}.{sub}"] = from_json(v)
        else:
            flat[key] = from_json(value)
    return flat


def same(a, b, scale=0.0):
    if isinstance(a, (bool, str)) or isinstance(b, (bool, str)):
        return type(a) is type(b) and a == b
    a, b = float(a), float(b)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b or abs(a - b) <= REL_TOL * max(abs(a), abs(b), scale)


def main():
    if len(sys.argv) != 2:
        print("usage: step_metrics_ref.py METRICS_PROBE", file=sys.stderr)
        return 2
    differences = 0
    print(f"{'response':26} {'n':>4} {'valid':>5} {'values':>6}  result")
    for case in cases():
        run = subprocess.run([sys.argv[1]], input=probe_input(case), capture_output=True,
                             text=True, timeout=60)
        if run.returncode != 0:
            print(f"{case['name']}: probe failed: {run.stderr.strip()}", file=sys.stderr)
            return 2
        got = flatten(json.loads(run.stdout))
        want = flatten(metrics(case))
        # The steady-state error is the step minus a mean close to it: the rounding of that
        # mean, which differs between summation orders, is relative to the step.
        scale = {"steadyStateError": abs(case["step"])}
        bad = [k for k in sorted(set(want) | set(got))
               if k not in got or k not in want or not same(got[k], want[k], scale.get(k, 0.0))]
        differences += len(bad)
        print(f"{case['name']:26} {len(case['e']):4} {str(want['valid']):>5} {len(want):6}  "
              + ("ok" if not bad else "DIFFERS"))
        for k in bad:
            print(f"    {k}: probe {got.get(k)!r}, reference {want.get(k)!r}")
    print(f"{differences} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
