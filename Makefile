# quilvane developer targets.
#   make demo    install what is needed, build the package, run the demo
#   make test    install what is needed, run the tests on a default build, an
#                -O3 -march=native build, a build without the AVX2 loops, a
#                sanitizer build and a build on CRAN's current Rcpp, future,
#                testthat and their kin, then R CMD check --as-cran; make -j4
#                test runs them side by side
#   make test-cran                the tests on CRAN's current packages with
#                                 CRAN's terra too (a long first compile)
#   make valgrind                 the tests under valgrind (slow)
#   make bench, bench-blur, bench-random, bench-tiles, bench-rasters, bench-faults,
#   bench-io, bench-size, bench-zarr, bench-labels-scale, bench-mirai
#                                 the benchmarks
# The package is installed into libraries inside the work tree (.lib*), so
# nothing here touches the site library except the dependency install. Each
# library is built from its own copy of the source under .build/, never in
# the shared src/, so `make -j test` builds the variants side by side. The R
# packages needed come from DESCRIPTION alone (tools/install-deps.sh reads
# it), the benchmarks' from its Config/quilvane/bench field.

SHELL := /bin/bash
LIB := $(CURDIR)/.lib
NATIVE_LIB := $(CURDIR)/.lib-native
BASELINE_LIB := $(CURDIR)/.lib-baseline
SANITIZE_LIB := $(CURDIR)/.lib-sanitize
CURRENT_LIB := $(CURDIR)/.lib-current
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
BUILD := $(CURDIR)/.build
COUNTS := $(BUILD)/test-counts
# Inside make test the dependencies, and then the libraries of the default
# and current variants, are in place before the variants start.
DEPS := $(if $(DEPS_DONE),,deps)
DEFAULT_LIB_STEP := $(if $(INSTALLED),,install)
CURRENT_LIB_STEP := $(if $(INSTALLED),,current-install)
CURRENT_DEPS_STEP := $(if $(INSTALLED),,current-deps)
TEST_TOOLS := pandoc qpdf gdalinfo=gdal-bin tiffinfo=libtiff-tools python3:rasterio=python3-rasterio python3:zarr=python3-zarr python3:xarray=python3-xarray

.PHONY: deps bench-deps install demo test test-default test-native test-baseline sanitize test-current test-cran plan-variants current-deps current-install valgrind check bench bench-blur bench-random bench-tiles bench-rasters bench-faults bench-io bench-size bench-zarr bench-labels-scale bench-mirai clean

deps:
	@QUILVANE_CURRENT_ONLY="$(CURRENT_ONLY)" tools/install-deps.sh
	@tools/install-tools.sh $(TEST_TOOLS)

# After deps, so that two installs never run at once under make -j.
bench-deps: deps
	@tools/install-deps.sh Config/quilvane/bench

install: $(DEPS)
	tools/install-variant.sh $(LIB)

# The demo installs the package for everyday use: built with its vignettes
# and installed into the user's R library (R_LIBS_USER, made if missing), so
# that library(quilvane) and vignette(package = "quilvane") work in any R
# session afterwards.
USER_LIB = $(shell Rscript -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')

demo: deps
	@mkdir -p "$(USER_LIB)"
	@tools/copy-source.sh $(BUILD)/demo/quilvane
	cd $(BUILD)/demo && R CMD build --no-manual quilvane >/dev/null && \
	  R CMD INSTALL --no-test-load -l "$(USER_LIB)" quilvane_*.tar.gz >/dev/null
	@echo "quilvane is installed in $(USER_LIB), its vignettes included"
	R_LIBS_USER="$(USER_LIB)" Rscript -e 'demo("volcano", package = "quilvane", ask = FALSE, echo = FALSE)'

# CRAN's current versions of the packages the engine and the tests stand on,
# for the variants that run on them rather than on the system's: a library
# in a cache outside the work tree, keyed by R's version, brought up to
# CRAN's versions at every run (tools/install-current.sh; only what changed
# on CRAN is installed again). Their dependencies come along only where the
# system's versions are too old. CRAN's terra has a library of its own there,
# keyed by R's and GDAL's versions, since it takes minutes to compile.
QUILVANE_CACHE ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/quilvane
R_VERSION := $(shell Rscript -e 'cat(format(getRversion()))' 2>/dev/null)
CURRENT_DEPS := $(QUILVANE_CACHE)/R-$(R_VERSION)/cran-current
CURRENT_PACKAGES := Rcpp future parallelly progressr globals testthat future.batchtools mirai future.mirai
CURRENT_TOOLS := pkg-config pkg-config:libuv=libuv1-dev
# The suggested packages that only these variants install, and so test.
CURRENT_ONLY := mirai future.mirai
TERRA_TOOLS := pkg-config pkg-config:gdal=libgdal-dev pkg-config:geos=libgeos-dev pkg-config:proj=libproj-dev

# The variants build in their own copies, so `make test` runs up to three of
# them side by side (fewer on a machine with fewer cores), each one's output
# kept together.
TEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 1); [ $$n -gt 3 ] && n=3; echo $$n)

# The dependencies and the two libraries of the longest variants (those
# with the plan tests) come first, so that make starts the default variant
# at once (make -j starts a target whose prerequisites are pending only
# after the targets behind it in the list); the current one follows it
# (plan-variants), and the others fill in beside them. The two never run
# at the same time: their plan tests start workers and kill them. A step
# that fails before it counts its tests (a failed install) still makes the
# summary show a failure.
test: deps
	@mkdir -p $(BUILD) && rm -f $(COUNTS) && touch $(COUNTS)
	@$(MAKE) DEPS_DONE=1 -k -j$(TEST_JOBS) --output-sync=target --no-print-directory install current-install; \
	 installed=$$?; \
	 $(MAKE) DEPS_DONE=1 INSTALLED=1 -k -j$(TEST_JOBS) --output-sync=target --no-print-directory \
	   plan-variants sanitize check test-native test-baseline; \
	 status=$$?; [ $$installed -eq 0 ] || status=$$installed; \
	 awk -v status=$$status '{p += $$1; f += $$2} END {if (status != 0 && f == 0) f = 1; printf "%d passed, %d failed\n", p, f; exit (f > 0)}' $(COUNTS)

# Inside make test: the two variants with the plan tests, the system's
# packages and then CRAN's current ones, one after the other, never side by
# side: their plan tests start workers and kill them, and count the
# processes they find.
# The current variant runs only the files that hold a test R CMD check
# skips (the plan tests, skip_on_cran()): make check runs the others whole,
# on the same packages.
plan-variants:
	@$(MAKE) --no-print-directory test-default; status=$$?; \
	 QUILVANE_TEST_SKIPPED_BY_CHECK=true $(MAKE) --no-print-directory test-current || status=$$?; \
	 exit $$status

test-default: $(DEFAULT_LIB_STEP)
	QUILVANE_PLAN_TESTS=true R_LIBS=$(LIB) tools/run-tests.sh "tests, default build" $(COUNTS)

# The test files about what R code does with files, stores, plans and
# messages: in the native and sanitizer builds only the compiled code
# differs from the default build, and these files reach it only through
# the kernels, whose every path the other files (the kernels' bits, the
# binding, hostile inputs, gctorture, the tiles) already run.
R_SIDE_TESTS := label-files label-traps messages mirai-daemons output-links package-source raster-output \
  terra-io terra-writer tile-store tiles-cluster tiles-faults tiles-finish tiles-plans tiles-progress \
  write-failures zarr
# The test files that run the blur: the baseline build differs from the
# default one only in the blur's inner loops (src/blur_passes.h and the
# AVX2 dispatch of the two blur sources).
BLUR_TESTS := borders fixtures gaussian-blur hostile-inputs tiles

# The same suite against a build with aggressive optimisation for this CPU,
# where the compiler would fuse multiply-adds if a kernel source let it.
test-native:
	tools/install-variant.sh $(NATIVE_LIB) -march=native $(foreach v,CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS,"$(v)=-O3 -march=native")
	@tools/count-result.sh $(COUNTS) "no fused multiply-add in the -O3 -march=native build" \
	  tools/check-no-fma.sh $(NATIVE_LIB)/quilvane/libs/quilvane.so
	QUILVANE_TEST_EXCLUDE="$(R_SIDE_TESTS)" R_LIBS=$(NATIVE_LIB) tools/run-tests.sh "tests, -O3 -march=native build" $(COUNTS)

# The blur's tests against a build that never dispatches to the AVX2 loops,
# so that the baseline loops are tested on a machine that has AVX2 too.
test-baseline:
	tools/install-variant.sh $(BASELINE_LIB) -DQUILVANE_BASELINE_ONLY "CPPFLAGS=-DQUILVANE_BASELINE_ONLY"
	QUILVANE_TEST_ONLY="$(BLUR_TESTS)" R_LIBS=$(BASELINE_LIB) tools/run-tests.sh "tests, baseline-only build" $(COUNTS)

# The suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# R itself is not instrumented, so the ASan runtime is preloaded and its leak
# detection (which would report R's own allocations) is off. Any report ends
# the R process, which fails the run.
sanitize:
	@mkdir -p $(BUILD)
	tools/install-variant.sh $(SANITIZE_LIB) -fsanitize=address \
	  $(foreach v,CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS,"$(v)=-O1 -g $(SANITIZE_FLAGS)") "LDFLAGS=$(SANITIZE_FLAGS)"
	@tools/count-result.sh $(COUNTS) "tests under AddressSanitizer and UBSan" env \
	  LD_PRELOAD=$$(gcc -print-file-name=libasan.so) \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  QUILVANE_TEST_EXCLUDE="$(R_SIDE_TESTS)" R_LIBS=$(SANITIZE_LIB) Rscript tools/run-tests.R "tests, sanitizer build" $(BUILD)/sanitize-counts

# After deps, so that two installs never run at once under make -j.
current-deps: $(DEPS)
	@tools/install-tools.sh $(CURRENT_TOOLS)
	@tools/install-current.sh $(CURRENT_DEPS) $(CURRENT_PACKAGES)

# The package built against CRAN's Rcpp, for the variants on CRAN's packages.
current-install: current-deps
	R_LIBS=$(CURRENT_DEPS) tools/install-variant.sh $(CURRENT_LIB)

# The package must build and pass on CRAN's current versions too, not only
# on the system's: the plan tests run here as in the default build, and the
# tests that need mirai's daemons run only here. Part of make test, after
# the default variant (plan-variants).
test-current: $(CURRENT_LIB_STEP)
	QUILVANE_PLAN_TESTS=true R_LIBS=$(CURRENT_LIB):$(CURRENT_DEPS) tools/run-tests.sh "tests, CRAN's current packages" $(COUNTS)

# The same on CRAN's terra too, which takes minutes to compile the first
# time (against the system's GDAL, GEOS and PROJ), so it is not part of
# make test. Its own summary line ends the output.
test-cran: current-install
	@tools/install-tools.sh $(TERRA_TOOLS)
	@mkdir -p $(BUILD) && rm -f $(BUILD)/cran-counts
	@terra="$(QUILVANE_CACHE)/R-$(R_VERSION)-gdal-$$(pkg-config --modversion gdal)/terra"; \
	 R_LIBS=$(CURRENT_DEPS) tools/install-current.sh "$$terra" terra && \
	 QUILVANE_PLAN_TESTS=true R_LIBS=$(CURRENT_LIB):$$terra:$(CURRENT_DEPS) \
	   tools/run-tests.sh "tests, CRAN's current packages and terra" $(BUILD)/cran-counts; \
	 status=$$?; \
	 awk '{p += $$1; f += $$2} END {printf "%d passed, %d failed\n", p, f}' $(BUILD)/cran-counts 2>/dev/null || echo "0 passed, 1 failed"; \
	 exit $$status

# The suite under valgrind's memcheck on the default build; slow, so not part
# of `make test`.
valgrind: install
	R_LIBS=$(LIB) R -d "valgrind --error-exitcode=1 --quiet" --vanilla --slave \
	  -f tools/run-tests.R --args "tests, under valgrind" $(BUILD)/valgrind-counts

# On CRAN's current packages, as CRAN's own check machines run it, and with
# every suggested package there (mirai's only come from CRAN). future 1.80
# compares the session's connections before and after each future it
# evaluates, here as in the user's session.
check: $(CURRENT_DEPS_STEP)
	@R_LIBS=$(CURRENT_DEPS) tools/count-result.sh $(COUNTS) "R CMD check --as-cran" tools/check-package.sh $(BUILD)/check

# Label statistics on one core, against R's idioms and, for the table of
# cells and the exact sums, scikit-image and scipy.ndimage from Debian.
LABEL_TOOLS := python3:scipy.ndimage=python3-scipy python3:skimage=python3-skimage \
  python3:threadpoolctl=python3-threadpoolctl
bench: install bench-deps
	@tools/install-tools.sh $(LABEL_TOOLS) || echo "the Python peers of the label table will be missing"
	R_LIBS=$(LIB) Rscript bench/labels.R

# The table of cells file to file at scale, against reading alone, the
# sequential plan and dask + scipy.ndimage, on cores 0-8 (8 workers and the
# session). The synthetic data (about 9 GB) is made once under
# QUILVANE_SCALE_DIR; remove it when done.
QUILVANE_SCALE_DIR ?= /work/bench-data/labels-20000x22000
bench-labels-scale: install bench-deps
	@tools/install-tools.sh $(LABEL_TOOLS) $(DASK_TOOLS) || echo "the dask case will be missing"
	@[ -f $(QUILVANE_SCALE_DIR)/made.txt ] || Rscript bench/labels-scale-data.R $(QUILVANE_SCALE_DIR)
	R_LIBS=$(LIB) Rscript bench/labels-scale.R $(QUILVANE_SCALE_DIR)

# Blur benchmark; the Python peers (scipy, OpenCV) come from Debian.
bench-blur: install bench-deps
	@if ! /usr/bin/python3 -c 'import scipy.ndimage, cv2' >/dev/null 2>&1; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-scipy python3-opencv >/dev/null; \
	  else echo "python3-scipy and python3-opencv are missing: their columns will be empty"; fi; \
	fi
	R_LIBS=$(LIB) Rscript bench/gaussian-blur.R

# Whole-image blur against the tiled blur under the sequential and a
# two-worker multisession plan: time, peak memory, tiling overhead.
bench-tiles: install bench-deps
	R_LIBS=$(LIB) Rscript bench/tiles.R

# Zarr out of the tiled blur, against the uncompressed GeoTIFF form.
bench-zarr: install bench-deps
	R_LIBS=$(LIB) Rscript bench/zarr.R

# gaussianBlur(r, filename =) of raster files, in memory and band by band,
# against gaussianBlur() + terra::writeRaster() and the tiled blur.
bench-rasters: install bench-deps
	R_LIBS=$(LIB) Rscript bench/raster-functions.R

# A worker killed half way through a tiled run: the time to the error, the
# bands kept, the resume, and the time lost against a clean run.
bench-faults: install bench-deps
	R_LIBS=$(LIB) Rscript bench/faults.R

# The tiled file-to-file blur against dask + rasterio + scipy, for 1, 2, 4
# and 8 workers as far as the cores allow; pin it to the cores to measure
# on (taskset -c 0-8 make bench-io). The Python peers come from Debian.
DASK_TOOLS := python3:scipy.ndimage=python3-scipy python3:dask.array=python3-dask python3:rasterio=python3-rasterio \
  python3:zarr=python3-zarr python3:numcodecs=python3-numcodecs
bench-io: install bench-deps
	@tools/install-tools.sh $(DASK_TOOLS) || echo "the dask column will be empty"
	R_LIBS=$(LIB) Rscript bench/io-dask.R

# The blur's time per pixel at 4096^2, 16384^2 and a full-width band, on one
# core: QUILVANE_BENCH_CORE, or the first of the cores make may run on.
bench-size: install bench-deps
	core=$${QUILVANE_BENCH_CORE:-$$(taskset -cp $$$$ | sed 's/.*: //; s/[-,].*//')}; \
	  R_LIBS=$(LIB) taskset -c $$core Rscript bench/blur-size.R

clean:
	rm -rf $(LIB) $(NATIVE_LIB) $(BASELINE_LIB) $(SANITIZE_LIB) $(CURRENT_LIB) $(BUILD)

# What a plan costs the engine: per future and to start, mirai's daemons
# (future.mirai::mirai_multisession) against multisession and multicore.
# future.mirai needs CRAN's current future, so this runs on the library of
# the current versions. Pin it to the cores to measure on (taskset -c 0-8
# make bench-mirai), under the machine's benchmark lock where it is shared.
bench-mirai: current-install bench-deps
	R_LIBS=$(CURRENT_LIB):$(CURRENT_DEPS) Rscript bench/mirai.R

# The coordinate-keyed kernels against R's runif idioms.
bench-random: install bench-deps
	R_LIBS=$(LIB) Rscript bench/coord-random.R
