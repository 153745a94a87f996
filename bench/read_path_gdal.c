/* GDAL's own read of full-width bands of a raster's first band, for
 * bench/read-path.R: GDALRasterIO of `rows` rows into a buffer of doubles
 * allocated per read (as R allocates each band), at `reps` windows that
 * share no row (so that no read finds its strips in the block cache).
 * Prints one line per read, "open <ms>" first. */
#include <gdal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s file rows reps firstRow\n", argv[0]);
    return 2;
  }
  int rows = atoi(argv[2]), reps = atoi(argv[3]), first = atoi(argv[4]);
  GDALAllRegister();
  double t = now();
  GDALDatasetH ds = GDALOpen(argv[1], GA_ReadOnly);
  if (ds == NULL) return 1;
  printf("open %.3f\n", (now() - t) * 1e3);
  int ncol = GDALGetRasterXSize(ds), nrow = GDALGetRasterYSize(ds);
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  for (int k = 0; k < reps; k++) {
    int row = (first + k * (rows + 40)) % (nrow - rows);
    t = now();
    double *cells = malloc(sizeof(double) * (size_t) ncol * rows);
    CPLErr err = GDALRasterIO(band, GF_Read, 0, row, ncol, rows, cells, ncol, rows, GDT_Float64, 0, 0);
    double ms = (now() - t) * 1e3;
    free(cells);
    if (err != CE_None) return 1;
    printf("read %.3f\n", ms);
  }
  GDALClose(ds);
  return 0;
}
