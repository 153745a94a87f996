# rasterio's windowed read of full-width bands, the twin of the GDAL and
# terra reads of bench/read-path.R: one dataset opened once, `reps` windows
# of `rows` rows that share no row, each read into a new array.
# Usage: read_path.py file rows reps firstRow; prints "open <ms>" and
# "read <ms>" lines. GDAL_CACHEMAX comes from the environment.
import sys
import time

import rasterio
from rasterio.windows import Window

path, rows, reps, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
t = time.perf_counter()
with rasterio.open(path) as ds:
    print("open %.3f" % ((time.perf_counter() - t) * 1e3))
    for k in range(reps):
        row = (first + k * (rows + 40)) % (ds.height - rows)
        t = time.perf_counter()
        cells = ds.read(1, window=Window(0, row, ds.width, rows))
        print("read %.3f" % ((time.perf_counter() - t) * 1e3))
        del cells
