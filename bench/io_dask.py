"""The Python user's file-to-file blur: dask + rasterio + scipy.

    /usr/bin/python3 bench/io_dask.py INPUT OUTPUT KIND WORKERS REPETITIONS [BAND_ROWS]

KIND is tif-none (uncompressed GeoTIFF of float64), tif-lzw (LZW GeoTIFF of
float64) or zarr (dask's to_zarr with zarr's default compressor, Blosc lz4).
The input GeoTIFF is read through rasterio windows into a dask array,
blurred by map_overlap(scipy.ndimage.gaussian_filter) at sigma 4 with
quilvane's "reflect" border (d c b a | a b c d | d c b a, numpy.pad's
"symmetric", which scipy.ndimage also calls "reflect") and written under dask's
threads scheduler with WORKERS threads. Imports and one tiny compute come
before the clock; then one line per repetition: the seconds of that run.
A last line, starting with '#', gives the process's peak resident memory.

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


def write(path, output, kind, band_rows):
    result = blurred(path, band_rows)
    if kind == "zarr":
        result.to_zarr(output, overwrite=True)
        return
    with rasterio.open(path) as src:
        profile = src.profile
    profile.update(driver="GTiff", dtype="float64", count=1, compress="lzw" if kind == "tif-lzw" else "none")
    with rasterio.open(output, "w", **profile) as dst:
        da.store(result, RasterioTarget(dst), lock=threading.Lock())


def remove(output):
    if os.path.isdir(output):
        shutil.rmtree(output)
    elif os.path.exists(output):
        os.remove(output)


def main(argv):
    if len(argv) not in (6, 7):
        sys.exit(__doc__)
    path, output, kind, workers, repetitions = argv[1], argv[2], argv[3], int(argv[4]), int(argv[5])
    band_rows = int(argv[6]) if len(argv) == 7 else 512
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
            write(path, output, kind, band_rows)
            print("%.3f" % (time.perf_counter() - start), flush=True)
    print("# peak resident MiB: %.1f" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))


if __name__ == "__main__":
    main(sys.argv)
