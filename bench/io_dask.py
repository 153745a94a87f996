"""The Python user's file-to-file blur: dask + rasterio + scipy.

    /usr/bin/python3 bench/io_dask.py INPUT OUTPUT KIND WORKERS REPETITIONS \
        [BAND_ROWS [CHUNK_ROWS CHUNK_COLS]]
    /usr/bin/python3 bench/io_dask.py compare KIND A B

KIND is tif-none (uncompressed GeoTIFF of float64), tif-lzw (LZW GeoTIFF of
float64) or zarr (dask's to_zarr, zstd level 1 as quilvane's default, in
chunks of CHUNK_ROWS x CHUNK_COLS, default 256 x 4096, those of quilvane's
store of the same raster). The GeoTIFFs take GDAL's default strips, as
quilvane's do. The input GeoTIFF is read through rasterio windows into a
dask array in full-width chunks of BAND_ROWS rows (default 512), blurred by
map_overlap(scipy.ndimage.gaussian_filter) at sigma 4 with quilvane's
"reflect" border (d c b a | a b c d | d c b a, numpy.pad's "symmetric",
which scipy.ndimage also calls "reflect"), truncate 3 (radius 12, as
quilvane's ceiling(3 * 4)), and written under dask's threads scheduler with
WORKERS threads. Imports and one tiny compute come before the clock; then
one line per repetition: the seconds of that run. A last line, starting
with '#', gives the process's peak resident memory.

compare reads two outputs of KIND (GeoTIFFs through rasterio, Zarr stores
through zarr: the one two-dimensional array of the raster's shape) band by
band and prints their layouts and sizes, then the largest difference cell
by cell, near the borders and beyond 12 cells of them, and how many cells
differ by more than TOLERANCE (scipy forms the weights with other
roundings; the values lie in [0, 1)).

Run it with numpy's BLAS on one thread, as bench/io-dask.R does:
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 \\
        OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 /usr/bin/python3 bench/io_dask.py ...
"""

import os

# Thread counts of the numerical libraries, read when they load; the caller's
# settings win.
for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")

import resource
import shutil
import sys
import threading
import time

import dask
import dask.array as da
import numcodecs
import numpy as np
import rasterio
import scipy.ndimage
from rasterio.windows import Window

SIGMA = 4.0
TRUNCATE = 3.0
DEPTH = 12  # scipy's radius: int(TRUNCATE * SIGMA + 0.5)
# A few hundred units in the last place of values near 0.5: the weights of
# the two systems differ in their last bits, the sums of 25 taps a little more.
TOLERANCE = 1e-13

# Blosc would otherwise start threads of its own beside dask's workers.
numcodecs.blosc.use_threads = False


class RasterioWindows:
    """A band of a raster file as an array dask can slice: every read opens
    the file and reads one window, so that threads never share a dataset.
    The dask array is da.from_array over it, in chunks of full-width bands
    (a GeoTIFF striped one row per strip has no larger natural block)."""

    def __init__(self, path, band=1):
        self.path = path
        self.band = band
        with rasterio.open(path) as src:
            self.shape = (src.height, src.width)
            self.dtype = np.dtype(src.dtypes[band - 1])
        self.ndim = 2

    def __getitem__(self, key):
        rows, cols = key
        with rasterio.open(self.path) as src:
            return src.read(self.band, window=Window.from_slices(rows, cols, height=self.shape[0],
                                                                 width=self.shape[1]))


class RasterioTarget:
    """The target of da.store: each chunk is written as a window of one open
    dataset, one chunk at a time under da.store's lock."""

    def __init__(self, dataset):
        self.dataset = dataset

    def __setitem__(self, key, value):
        rows, cols = key
        self.dataset.write(value, 1, window=Window.from_slices(rows, cols))


def blurred(path, band_rows):
    source = RasterioWindows(path)
    image = da.from_array(source, chunks=(band_rows, source.shape[1]), lock=False, asarray=True,
                          meta=np.empty((0, 0), dtype=source.dtype))
    # scipy's "reflect" repeats the edge pixel, as quilvane's "reflect" does
    # (scipy's "mirror" is numpy.pad's "reflect", quilvane's "mirror").
    # boundary="none": the image's own edges are padded by gaussian_filter.
    return image.map_overlap(scipy.ndimage.gaussian_filter, depth=DEPTH, boundary="none", dtype=np.float64,
                             sigma=SIGMA, mode="reflect", truncate=TRUNCATE)


def write(path, output, kind, band_rows, chunks):
    result = blurred(path, band_rows)
    if kind == "zarr":
        # The chunks of quilvane's store; the rechunk only cuts dask's bands
        # where the band rows are a multiple of the chunk rows. The array is
        # named after the store, as GDAL and quilvane name it.
        component = os.path.splitext(os.path.basename(output.rstrip("/")))[0]
        result.rechunk(chunks).to_zarr(output, component=component, overwrite=True,
                                       compressor=numcodecs.Zstd(level=1), fill_value=np.nan)
        return
    with rasterio.open(path) as src:
        profile = src.profile
    # GDAL's default strips, not the input's one row per strip, as quilvane
    # writes them.
    for key in ("blockxsize", "blockysize", "tiled"):
        profile.pop(key, None)
    profile.update(driver="GTiff", dtype="float64", count=1, compress="lzw" if kind == "tif-lzw" else "none")
    with rasterio.open(output, "w", **profile) as dst:
        da.store(result, RasterioTarget(dst), lock=threading.Lock())


def remove(output):
    if os.path.isdir(output):
        shutil.rmtree(output)
    elif os.path.exists(output):
        os.remove(output)


def store_bytes(path):
    if not os.path.isdir(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files)


class Opened:
    """One output, read band by band, with a line about its layout."""

    def __init__(self, kind, path):
        if kind == "zarr":
            import zarr
            group = zarr.open(path, mode="r")
            if isinstance(group, zarr.Array):
                self.array = group
            else:
                arrays = [a for _, a in group.arrays() if a.ndim == 2]
                self.array = max(arrays, key=lambda a: a.size)
            a = self.array
            self.shape = a.shape
            self.layout = "array %s, chunks %s, %s, %s, fill %r" % (a.path or "/", a.chunks, a.compressor, a.dtype,
                                                                     a.fill_value)
        else:
            self.dataset = rasterio.open(path)
            d = self.dataset
            self.shape = (d.height, d.width)
            self.layout = "blocks %s, compress %s, %s, nodata %r" % (d.block_shapes[0], d.compression, d.dtypes[0],
                                                                     d.nodata)
        self.layout = "%d bytes; %s" % (store_bytes(path), self.layout)

    def rows(self, first, last):
        if hasattr(self, "array"):
            return self.array[first:last, :]
        return self.dataset.read(1, window=Window(0, first, self.shape[1], last - first))


def compare(kind, a_path, b_path):
    a, b = Opened(kind, a_path), Opened(kind, b_path)
    print("%s: %s" % (os.path.basename(a_path), a.layout))
    print("%s: %s" % (os.path.basename(b_path), b.layout))
    if a.shape != b.shape:
        print("# compare: shapes differ: %s and %s" % (a.shape, b.shape))
        return
    rows, cols = a.shape
    largest, inner, over, same, nan_apart = 0.0, 0.0, 0, 0, 0
    for first in range(0, rows, 1024):
        last = min(rows, first + 1024)
        x, y = a.rows(first, last), b.rows(first, last)
        apart = np.isnan(x) != np.isnan(y)
        nan_apart += int(apart.sum())
        d = np.abs(x - y)
        d[np.isnan(d)] = 0.0
        d[apart] = np.inf
        largest = max(largest, float(d.max()))
        over += int((d > TOLERANCE).sum())
        same += int((x.view(np.uint64) == y.view(np.uint64)).sum())
        r0, r1 = max(first, DEPTH) - first, min(last, rows - DEPTH) - first
        if r1 > r0:
            inner = max(inner, float(d[r0:r1, DEPTH:cols - DEPTH].max()))
    print("# compare %s: max |difference| %.3g in all, %.3g beyond %d cells of the borders; %d cells beyond %g; "
          "%d missing in one only; %d of %d cells with the same bits"
          % (kind, largest, inner, DEPTH, over, TOLERANCE, nan_apart, same, rows * cols))


def main(argv):
    if len(argv) == 5 and argv[1] == "compare":
        compare(argv[2], argv[3], argv[4])
        return
    if len(argv) not in (6, 7, 9):
        sys.exit(__doc__)
    path, output, kind, workers, repetitions = argv[1], argv[2], argv[3], int(argv[4]), int(argv[5])
    band_rows = int(argv[6]) if len(argv) >= 7 else 512
    chunks = (int(argv[7]), int(argv[8])) if len(argv) == 9 else (256, 4096)
    if kind not in ("tif-none", "tif-lzw", "zarr"):
        sys.exit("KIND must be tif-none, tif-lzw or zarr")
    with dask.config.set(scheduler="threads", num_workers=workers):
        # Warm-up: the same graph on a tiny array, and GDAL's driver.
        tiny = da.from_array(np.random.default_rng(1).random((64, 64)), chunks=(16, 64))
        tiny.map_overlap(scipy.ndimage.gaussian_filter, depth=DEPTH, boundary="none", sigma=SIGMA,
                         mode="reflect", truncate=TRUNCATE).compute()
        with rasterio.open(path) as src:
            src.read(1, window=Window(0, 0, 1, 1))
        for _ in range(repetitions):
            remove(output)
            start = time.perf_counter()
            write(path, output, kind, band_rows, chunks)
            print("%.3f" % (time.perf_counter() - start), flush=True)
    print("# peak resident MiB: %.1f" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))


if __name__ == "__main__":
    main(sys.argv)
