#!/usr/bin/env python3
"""Reference for the drive identification and the loop margins, written apart from the C++.

Check mode: identify_ref.py PROBE
    Runs the identify probe program (first argument) to write simulated step tests and the
    C++ results into a temporary directory, then for every run
      - simulates the C++ model here and recomputes its fit figure,
      - refits the drive with scipy.optimize.least_squares (output error, delays 0..3, a few
        starts each): its fit must not beat the C++ one by more than half a point,
      - refines the C++ answer with least_squares: the fit must not improve by more than half
        a point, and K and tau must stay within 10 % unless the fit improves by less than a
        tenth of a point (a flat valley, noted),
      - recomputes gain margin, phase margin and peak sensitivity on a dense frequency grid
        and stability from the characteristic polynomial's roots.
    Prints its own fit time per run. Exit 0 when all agree, 1 on a difference, 77 when numpy
    or scipy is missing, 2 on bad usage or a probe that fails.

Timing mode: identify_ref.py --time RUN.json [--reps N]
    Fits one run (the probe's file format) and prints one JSON object: min_ms, median_ms,
    max_ms of the whole fit, and k, tau_cycles, delay_cycles, friction, fit_pct.

The model (one servo cycle; a = exp(-1/tau), b = (1 - a) k; u delayed by `delay` cycles;
w = u - L with L the load the output holds):
    v' = a v + b (w - F sgn v), a shaft at rest stays at rest while |w| <= F; one that
    friction would reverse stops, unless |w| > F, when v' = a v + b (w - F sgn w);
    x' = x + (v + v') / 2; the encoder shows floor(x).
The run's positions are y = step - e; the model starts at y[0] + 0.5 with the speed v0 the
C++ found (0 without a load: a held axis). Where the C++ model has a load, the scipy fits
have one too (and the starting speed); the models with two masses (play, a coupling) are not
checked here.
"""

import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time

try:
    import numpy as np
    from scipy.optimize import least_squares
except ImportError:
    print("skipped: numpy or scipy not installed")
    sys.exit(77)

MAX_DELAY = 3
FIT_SLACK_PCT = 0.5        # the C++ fit may be this much worse than scipy's
MODEL_FIT_TOL_PCT = 0.01   # the same model must give the same fit figure
PARAM_REL_TOL = 0.10       # K and tau of the two fits
FLAT_PCT = 0.1             # a fit gain below this does not tell two answers apart
GM_REL_TOL = 0.01
PM_ABS_TOL_DEG = 0.5
MS_REL_TOL = 0.01


def simulate(u, k, tau, delay, friction, x0, load=0.0, v0=0.0):
    a = math.exp(-1.0 / tau)
    b = -math.expm1(-1.0 / tau) * k
    pending = [0.0] * delay
    x, v = x0, v0
    out = np.empty(len(u))
    for j, uj in enumerate(u):
        out[j] = x
        if delay:
            applied = pending.pop(0)
            pending.append(uj)
        else:
            applied = uj
        applied -= load
        previous = v
        if friction > 0:
            if v == 0:
                if abs(applied) <= friction:
                    continue
                v = b * (applied - math.copysign(friction, applied))
            else:
                nxt = a * v + b * (applied - math.copysign(friction, v))
                if (nxt > 0) != (v > 0):
                    nxt = (a * v + b * (applied - math.copysign(friction, applied))
                           if abs(applied) > friction else 0.0)
                v = nxt
        else:
            v = a * v + b * applied
        x += 0.5 * (previous + v)
    return out


def fit_pct(y, yhat):
    return 100.0 * (1.0 - np.linalg.norm(y - yhat) / np.linalg.norm(y - y.mean()))


def unpack(theta):
    """theta = (ln acceleration, ln tau, friction[, load, starting speed])."""
    accel, tau, friction = math.exp(theta[0]), math.exp(theta[1]), theta[2]
    k = accel / -math.expm1(-1.0 / tau)
    load, v0 = (theta[3], theta[4]) if len(theta) > 3 else (0.0, 0.0)
    return k, tau, friction, load, v0


def residual_function(y, u, delay):
    x0 = y[0] + 0.5

    def residual(theta):
        k, tau, friction, load, v0 = unpack(theta)
        return y + 0.5 - simulate(u, k, tau, delay, friction, x0, load, v0)
    return residual


def refine(y, u, delay, start, max_output):
    lower = [start[0] - 8, math.log(0.5), 0.0]
    upper = [start[0] + 8, math.log(1e6), max_output]
    scale = [0.3, 1.0, max(0.02 * max_output, 0.5)]
    if len(start) > 3:
        lower += [-max_output, -5.0]
        upper += [max_output, 5.0]
        scale += [max(0.02 * max_output, 0.5), 0.1]
    start = np.clip(start, lower, upper)
    return least_squares(residual_function(y, u, delay), start, bounds=(lower, upper),
                         diff_step=1e-3, x_scale=scale, max_nfev=200 if len(start) == 3 else 400)


def model_of(theta, delay, y, u):
    k, tau, friction, load, v0 = unpack(theta)
    yhat = simulate(u, k, tau, delay, friction, y[0] + 0.5, load, v0) - 0.5
    return {"k": k, "tau_cycles": tau, "delay_cycles": delay, "friction": friction,
            "load": load, "start_speed": v0, "fit_pct": fit_pct(y, yhat)}


def fit_run(y, u, max_output, with_load=False):
    """Output-error fit with scipy: for each delay a few starts, the best kept."""
    best = None
    for delay in range(MAX_DELAY + 1):
        for tau0 in (100.0, 1000.0):
            for f0 in (0.0, 0.04 * max_output):
                if with_load:
                    # The load is what the output holds at the end of the run.
                    load0 = float(np.mean(u[len(u) // 2:]))
                    k1 = 1.0 / -math.expm1(-1.0 / tau0)
                    phi = simulate(u, k1, tau0, delay, f0, 0.0, load0)
                    accel0 = max(float(np.dot(phi, y - y[0]) / max(np.dot(phi, phi), 1e-300)),
                                 1e-9)
                    start = [math.log(accel0), math.log(tau0), f0, load0, 0.0]
                else:
                    # The motion scales with the acceleration: the start's comes in closed
                    # form.
                    k1 = 1.0 / -math.expm1(-1.0 / tau0)
                    phi = simulate(u, k1, tau0, delay, f0, 0.0)
                    accel0 = max(float(np.dot(phi, y - y[0]) / max(np.dot(phi, phi), 1e-300)),
                                 1e-9)
                    start = [math.log(accel0), math.log(tau0), f0]
                r = refine(y, u, delay, start, max_output)
                if best is None or r.cost < best[0]:
                    best = (r.cost, delay, r.x)
    return model_of(best[2], best[1], y, u)


def loop_polynomials(model, g):
    """L = num / den in powers of z (highest first)."""
    tau = model["tau_cycles"]
    a = math.exp(-1.0 / tau)
    b = -math.expm1(-1.0 / tau) * model["k"]
    p, i, d = g["p"], g["i"], g["d"]
    # C = p + i z / (z - 1) + d (z - 1) / z over the common denominator z (z - 1)
    c_num = np.polyadd(np.polyadd(p * np.array([1.0, -1.0, 0.0]), i * np.array([1.0, 0.0, 0.0])),
                       d * np.array([1.0, -2.0, 1.0]))
    c_den = np.array([1.0, -1.0, 0.0])
    g_num = 0.5 * b * np.array([1.0, 1.0])
    g_den = np.polymul([1.0, -1.0], [1.0, -a])
    g_den = np.polymul(g_den, np.r_[1.0, np.zeros(model["delay_cycles"])])
    return np.polymul(c_num, g_num), np.polymul(c_den, g_den)


def margins(model, g):
    num, den = loop_polynomials(model, g)
    char = np.polyadd(den, num)
    roots = np.roots(np.trim_zeros(char, "f"))
    # The common factor (z - 1) of C without I is a pole the loop does not have.
    if g["i"] == 0:
        roots = np.delete(roots, np.argmin(np.abs(roots - 1.0)))
    stable = bool(np.all(np.abs(roots) < 1 - 1e-12))
    w = np.logspace(-4, math.log10(math.pi), 200000)
    z = np.exp(1j * w)
    loop = np.polyval(num, z) / np.polyval(den, z)
    ms = float(np.max(1.0 / np.abs(1.0 + loop)))
    mag = np.abs(loop)
    gm = math.inf
    im = loop.imag
    for k in np.where(np.signbit(im[:-1]) != np.signbit(im[1:]))[0]:
        if loop.real[k] + loop.real[k + 1] < 0:
            t = im[k] / (im[k] - im[k + 1])
            gain = abs(loop.real[k] + t * (loop.real[k + 1] - loop.real[k]))
            if gain < 1:
                gm = min(gm, 1.0 / gain)
    pm = math.inf
    for k in np.where((mag[:-1] >= 1) != (mag[1:] >= 1))[0]:
        pm = min(pm, abs(math.degrees(math.remainder(np.angle(loop[k]) + math.pi, 2 * math.pi))))
    return {"stable": stable, "gain_margin": gm, "phase_margin_deg": pm, "ms": ms}


def close(a, b, rel=None, absolute=None):
    if a is None or b is None or math.isinf(a) or math.isinf(b):
        return (a is None or math.isinf(a)) == (b is None or math.isinf(b))
    if rel is not None:
        return abs(a - b) <= rel * max(abs(a), abs(b))
    return abs(a - b) <= absolute


def load(path):
    with open(path) as f:
        run = json.load(f)
    y = run["step"] - np.asarray(run["e"], dtype=float)
    u = np.asarray(run["u"], dtype=float)
    return run, y, u


def check(probe):
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        r = subprocess.run([probe, tmp], capture_output=True, text=True)
        if r.returncode != 0:
            print("probe failed:", r.stderr.strip())
            return 2
        files = sorted(f for f in os.listdir(tmp) if f.endswith(".json"))
        if not files:
            print("probe wrote no runs")
            return 2
        for name in files:
            run, y, u = load(os.path.join(tmp, name))
            model = run["model"]
            label = run["name"]
            held, v0 = model.get("load", 0.0), model.get("start_speed", 0.0)
            with_load = held != 0
            # Velmor's fit figure takes, of each cycle, the position nearest the sample (a
            # streamed sample may read the encoder anywhere up to the next reading).
            path = simulate(np.append(u, 0.0), model["k"], model["tau_cycles"],
                            model["delay_cycles"], model["friction"], y[0] + 0.5, held, v0)
            read, nxt = path[:-1], path[1:]
            yhat = np.clip(y + 0.5, np.minimum(read, nxt), np.maximum(read, nxt)) - 0.5
            own = fit_pct(y, yhat)
            if not close(own, model["fit_pct"], absolute=MODEL_FIT_TOL_PCT):
                print(f"{label}: fit of the C++ model here {own:.4f} %, C++ {model['fit_pct']:.4f} %")
                failures += 1
            start = time.perf_counter()
            ref = fit_run(y, u, run["gains"]["max_output"], with_load)
            seconds = time.perf_counter() - start
            # From the C++ answer scipy must find nothing much better nearby.
            theta = [math.log(model["k"] * -math.expm1(-1.0 / model["tau_cycles"])),
                     math.log(model["tau_cycles"]), model["friction"]]
            if with_load:
                theta += [held, v0]
            polished = model_of(refine(y, u, model["delay_cycles"], theta,
                                       run["gains"]["max_output"]).x,
                                model["delay_cycles"], y, u)
            print(f"{label}: C++ K {model['k']:.4f} tau {model['tau_cycles']:.1f} delay "
                  f"{model['delay_cycles']} fit {model['fit_pct']:.2f} % | scipy K {ref['k']:.4f} "
                  f"tau {ref['tau_cycles']:.1f} delay {ref['delay_cycles']} fit {ref['fit_pct']:.2f} % "
                  f"in {seconds * 1000:.0f} ms | scipy from C++ K {polished['k']:.4f} "
                  f"tau {polished['tau_cycles']:.1f} fit {polished['fit_pct']:.2f} %")
            for other, what in ((ref, "scipy"), (polished, "scipy from the C++ answer")):
                if other["fit_pct"] > model["fit_pct"] + FIT_SLACK_PCT:
                    print(f"{label}: {what} fits better by "
                          f"{other['fit_pct'] - model['fit_pct']:.2f} points")
                    failures += 1
            moved = [key for key in ("k", "tau_cycles")
                     if not close(polished[key], model[key], rel=PARAM_REL_TOL)]
            if moved and polished["fit_pct"] > model["fit_pct"] + FLAT_PCT:
                print(f"{label}: {', '.join(moved)} moved and the fit improved by "
                      f"{polished['fit_pct'] - model['fit_pct']:.2f} points")
                failures += 1
            elif moved:
                # Viscous and dry friction trade off along a valley this flat: the run does
                # not pin K and tau down apart, and both answers fit alike.
                print(f"{label}: note: {', '.join(moved)} not determined by the run (fit "
                      f"{polished['fit_pct'] - model['fit_pct']:+.2f} points along the valley)")
            for cpp in run["margins"]:
                mine = margins(model, cpp["gains"])
                ok = (mine["stable"] == cpp["stable"]
                      and close(mine["gain_margin"], cpp["gain_margin"], rel=GM_REL_TOL)
                      and close(mine["phase_margin_deg"], cpp["phase_margin_deg"],
                                absolute=PM_ABS_TOL_DEG)
                      and close(mine["ms"], cpp["ms"], rel=MS_REL_TOL))
                if not ok:
                    print(f"{label}: margins with {cpp['gains']}: here {mine}, C++ {cpp}")
                    failures += 1
    print("all agree" if failures == 0 else f"{failures} differences")
    return 0 if failures == 0 else 1


def timing(path, reps):
    run, y, u = load(path)
    times = []
    ref = None
    for _ in range(reps):
        start = time.perf_counter()
        ref = fit_run(y, u, run["gains"]["max_output"])
        times.append((time.perf_counter() - start) * 1000)
    out = dict(ref)
    out.update(min_ms=min(times), median_ms=statistics.median(times), max_ms=max(times))
    print(json.dumps(out))
    return 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "--time":
        reps = int(argv[4]) if len(argv) >= 5 and argv[3] == "--reps" else 3
        return timing(argv[2], max(reps, 1))
    if len(argv) != 2:
        print(__doc__)
        return 2
    return check(argv[1])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
