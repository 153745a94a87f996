"""The Python user's table of cells of large files: dask + rasterio + scipy.

    /usr/bin/python3 bench/labels_dask.py LABELS CHANNELS N_LABELS WORKERS REPETITIONS OUTPUT
                                          [BAND_ROWS [SCHEDULER]]

LABELS is a single-band GeoTIFF of labels, CHANNELS a multi-band GeoTIFF of
the same size. The image is cut into full-width bands of BAND_ROWS rows
(default 512); each band is one dask task that opens both files with
rasterio, reads its window and computes, with scipy.ndimage over labels
1..N_LABELS, the per-label pixel count (np.bincount), the bounding box
(find_objects) and per channel the sum and the sum of squares
(sum_labels), the minimum and the maximum (minimum, maximum). The band
results are merged pairwise in a tree of dask tasks (sums added, extremes
kept) into count, box, and per channel mean, sd (ddof 1), min and max.

SCHEDULER is "processes" (default: a pool of WORKERS processes, made and
warmed before the clock, since scipy.ndimage holds the GIL for much of its
work) or "threads". One line per repetition: the seconds of that run; the
table of the first run is written to OUTPUT (CSV, 1-based inclusive
boxes). Last lines, starting with '#': the peak resident memory of this
process and of its largest worker process, and the BLAS threading that
threadpoolctl sees.
"""

import os

for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

import concurrent.futures
import multiprocessing
import resource
import sys
import time

import dask
import numpy as np
import rasterio
import scipy.ndimage as ndi
from rasterio.windows import Window

from labels_peers import blas_threads


def band_stats(labels_path, channels_path, n_labels, first, rows):
    with rasterio.open(labels_path) as src:
        window = Window(0, first, src.width, rows)
        labels = src.read(1, window=window)
    with rasterio.open(channels_path) as src:
        channels = src.read(window=window)
    index = np.arange(1, n_labels + 1)
    labels = labels.astype(np.int64, copy=False)
    counted = np.where((labels >= 1) & (labels <= n_labels), labels, 0)
    n = np.bincount(counted.ravel(), minlength=n_labels + 1)[1:].astype(np.float64)
    box = np.empty((n_labels, 4))
    box[:, :2] = np.inf
    box[:, 2:] = -np.inf
    for k, s in enumerate(ndi.find_objects(counted, max_label=n_labels)):
        if s is not None:
            box[k] = (s[0].start + first + 1, s[1].start + 1, s[0].stop + first, s[1].stop)
    present = n > 0
    sums, squares, mins, maxs = [], [], [], []
    for image in channels:
        values = image.astype(np.float64)
        sums.append(ndi.sum_labels(values, counted, index))
        squares.append(ndi.sum_labels(values * values, counted, index))
        mins.append(np.where(present, ndi.minimum(image, counted, index), np.inf))
        maxs.append(np.where(present, ndi.maximum(image, counted, index), -np.inf))
    return {"n": n, "box": box, "sum": np.array(sums), "square": np.array(squares), "min": np.array(mins),
            "max": np.array(maxs)}


def merge(a, b):
    box = np.concatenate([np.minimum(a["box"][:, :2], b["box"][:, :2]), np.maximum(a["box"][:, 2:], b["box"][:, 2:])],
                         axis=1)
    return {"n": a["n"] + b["n"], "box": box, "sum": a["sum"] + b["sum"], "square": a["square"] + b["square"],
            "min": np.minimum(a["min"], b["min"]), "max": np.maximum(a["max"], b["max"])}


def table(labels_path, channels_path, n_labels, band_rows):
    with rasterio.open(labels_path) as src:
        height = src.height
    parts = [dask.delayed(band_stats)(labels_path, channels_path, n_labels, first, min(band_rows, height - first))
             for first in range(0, height, band_rows)]
    while len(parts) > 1:
        parts = [dask.delayed(merge)(parts[i], parts[i + 1]) if i + 1 < len(parts) else parts[i]
                 for i in range(0, len(parts), 2)]
    total = parts[0].compute()
    n = total["n"]
    out = {"label": np.arange(1, n_labels + 1), "n": n, "rowMin": total["box"][:, 0], "colMin": total["box"][:, 1],
           "rowMax": total["box"][:, 2], "colMax": total["box"][:, 3]}
    with np.errstate(divide="ignore", invalid="ignore"):
        for c in range(total["sum"].shape[0]):
            s, q = total["sum"][c], total["square"][c]
            out["mean_%d" % (c + 1)] = s / n
            out["sd_%d" % (c + 1)] = np.sqrt((q - s * s / n) / (n - 1))
            out["min_%d" % (c + 1)] = total["min"][c]
            out["max_%d" % (c + 1)] = total["max"][c]
    return out


def write_csv(out, path):
    names = list(out)
    columns = np.column_stack([np.asarray(out[k], dtype=np.float64) for k in names])
    np.savetxt(path, columns, delimiter=",", header=",".join(names), comments="", fmt="%.17g")


def warm(_):
    time.sleep(0.5)
    return os.getpid()


def main(argv):
    if len(argv) not in (7, 8, 9):
        sys.exit(__doc__)
    labels_path, channels_path, n_labels, workers, repetitions, output = (
        argv[1], argv[2], int(argv[3]), int(argv[4]), int(argv[5]), argv[6])
    band_rows = int(argv[7]) if len(argv) > 7 else 512
    scheduler = argv[8] if len(argv) > 8 else "processes"
    if scheduler == "processes":
        pool = concurrent.futures.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("fork"))
        pids = set(pool.map(warm, range(workers)))
        settings = {"scheduler": "processes", "pool": pool}
    elif scheduler == "threads":
        settings = {"scheduler": "threads", "num_workers": workers}
    else:
        sys.exit("SCHEDULER must be processes or threads")
    with dask.config.set(**settings):
        # Warm-up: one band's statistics, so that every import is done.
        dask.delayed(band_stats)(labels_path, channels_path, n_labels, 0, 8).compute()
        for r in range(repetitions):
            start = time.perf_counter()
            out = table(labels_path, channels_path, n_labels, band_rows)
            print("%.3f" % (time.perf_counter() - start), flush=True)
            if r == 0:
                write_csv(out, output)
    if scheduler == "processes":
        pool.shutdown()
    print("# peak resident MiB: %.1f" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))
    print("# largest worker's peak resident MiB: %.1f" % (resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024))
    print("# " + blas_threads())


if __name__ == "__main__":
    main(sys.argv)
