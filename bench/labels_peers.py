"""The Python user's table of cells: scikit-image and scipy.ndimage.

    /usr/bin/python3 bench/labels_peers.py DIR PEER REPETITIONS

DIR holds what bench/labels.R writes: `shape.txt` (rows, columns, channels),
`labels.i32` (the label image, int32, stored by columns as R stores a
matrix) and `values.f64` (the channels one after the other, float64, each
stored by columns). The arrays are turned into the layout each library
works in best (C order, channels last for scikit-image, one C-ordered image
per channel for scipy) before any clock.

PEER is one of
  skimage  measure.regionprops_table(labels, intensity_image, properties =
           label, area, bbox, intensity_mean, intensity_min, intensity_max),
           with the standard deviation (ddof 1, R's sd()) as an extra
           property, since scikit-image 0.19 has none;
  ndimage  scipy.ndimage per channel: sum_labels, mean, variance (its ddof
           0 turned into ddof 1), minimum, maximum, over index 1..n, the
           counts by sum_labels of ones, and the boxes by find_objects.

Both compute count, bounding box and, per channel, mean, sd, min and max of
labels 1..max. One untimed run comes first (it also writes the table to
DIR/PEER.csv, 1-based inclusive boxes as R gives them, for the R side to
compare); then one line per repetition: the seconds of that run. A last
line, starting with '#', names the BLAS threading that threadpoolctl sees.
"""

import os

for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

import sys
import time

import numpy as np
import scipy.ndimage as ndi
from skimage import measure


def load(folder):
    with open(os.path.join(folder, "shape.txt")) as f:
        rows, cols, channels = (int(x) for x in f.read().split())
    labels = np.fromfile(os.path.join(folder, "labels.i32"), dtype=np.int32).reshape(cols, rows)
    labels = np.ascontiguousarray(labels.T)
    values = np.fromfile(os.path.join(folder, "values.f64"), dtype=np.float64).reshape(channels, cols, rows)
    per_channel = [np.ascontiguousarray(values[k].T) for k in range(channels)]
    return labels, per_channel


def intensity_sd(mask, intensity):
    return np.std(intensity[mask], ddof=1)


def with_skimage(labels, channels):
    image = np.stack(channels, axis=-1)
    return image, lambda: skimage_table(labels, image)


def skimage_table(labels, image):
    t = measure.regionprops_table(
        labels, intensity_image=image,
        properties=("label", "area", "bbox", "intensity_mean", "intensity_min", "intensity_max"),
        extra_properties=(intensity_sd,))
    k = image.shape[-1]
    out = {"label": t["label"], "n": t["area"],
           "rowMin": t["bbox-0"] + 1, "colMin": t["bbox-1"] + 1, "rowMax": t["bbox-2"], "colMax": t["bbox-3"]}
    for c in range(k):
        for stat, key in (("mean", "intensity_mean"), ("sd", "intensity_sd"), ("min", "intensity_min"),
                          ("max", "intensity_max")):
            out["%s_%d" % (stat, c + 1)] = t["%s-%d" % (key, c)]
    return out


def ndimage_table(labels, channels):
    n_labels = int(labels.max())
    index = np.arange(1, n_labels + 1)
    n = ndi.sum_labels(np.ones(labels.shape), labels, index)
    boxes = ndi.find_objects(labels, max_label=n_labels)
    present = np.array([b is not None for b in boxes])
    box = np.array([[s[0].start + 1, s[1].start + 1, s[0].stop, s[1].stop] if s is not None else [0, 0, 0, 0]
                    for s in boxes])
    out = {"label": index, "n": n, "rowMin": box[:, 0], "colMin": box[:, 1], "rowMax": box[:, 2],
           "colMax": box[:, 3]}
    for c, image in enumerate(channels):
        out["mean_%d" % (c + 1)] = ndi.mean(image, labels, index)
        variance = ndi.variance(image, labels, index)
        out["sd_%d" % (c + 1)] = np.sqrt(variance * n / (n - 1))
        out["min_%d" % (c + 1)] = ndi.minimum(image, labels, index)
        out["max_%d" % (c + 1)] = ndi.maximum(image, labels, index)
        ndi.sum_labels(image, labels, index)
    out = {k: (v[present] if len(v) == n_labels else v) for k, v in out.items()}
    return out


def write_csv(table, path):
    names = list(table)
    columns = np.column_stack([np.asarray(table[k], dtype=np.float64) for k in names])
    np.savetxt(path, columns, delimiter=",", header=",".join(names), comments="", fmt="%.17g")


def blas_threads():
    try:
        from threadpoolctl import threadpool_info
    except ImportError:
        return "threadpoolctl not installed"
    info = threadpool_info()
    if not info:
        return "threadpoolctl finds no BLAS or OpenMP pool"
    return "; ".join("%s %s %s threads" % (p.get("internal_api"), p.get("version"), p.get("num_threads"))
                     for p in info)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    folder, peer, repetitions = argv[1], argv[2], int(argv[3])
    labels, channels = load(folder)
    if peer == "skimage":
        _, run = with_skimage(labels, channels)
    elif peer == "ndimage":
        run = lambda: ndimage_table(labels, channels)
    else:
        sys.exit("PEER must be skimage or ndimage")
    write_csv(run(), os.path.join(folder, peer + ".csv"))
    for _ in range(repetitions):
        start = time.perf_counter()
        run()
        print("%.4f" % (time.perf_counter() - start), flush=True)
    print("# " + blas_threads())


if __name__ == "__main__":
    main(sys.argv)
