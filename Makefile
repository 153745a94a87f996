# quilvane developer targets.
#   make demo    install what is needed, build the package, run the demo
#   make test    install what is needed, run the tests on a default build, an
#                -O3 -march=native build, a build without the AVX2 loops, a
#                sanitizer build and a build against CRAN's Rcpp, then
#                R CMD check --as-cran
#   make valgrind                 the tests under valgrind (slow)
#   make bench, bench-blur, bench-random, bench-tiles   the benchmarks
# The package is installed into libraries inside the work tree (.lib*), so
# nothing here touches the site library except the dependency install.

SHELL := /bin/bash
LIB := $(CURDIR)/.lib
NATIVE_LIB := $(CURDIR)/.lib-native
BASELINE_LIB := $(CURDIR)/.lib-baseline
SANITIZE_LIB := $(CURDIR)/.lib-sanitize
RCPP_CRAN_LIB := $(CURDIR)/.lib-rcpp-cran
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
BUILD := $(CURDIR)/.build
COUNTS := $(BUILD)/test-counts
TEST_DEPS := Rcpp testthat future progressr terra knitr rmarkdown
TEST_TOOLS := pandoc qpdf
BENCH_DEPS := Rcpp bench collapse data.table
BENCH_BLUR_DEPS := Rcpp bench

.PHONY: deps install demo test test-default test-native test-baseline sanitize test-rcpp-cran valgrind check bench bench-blur bench-random bench-tiles clean

deps:
	@tools/install-deps.sh $(TEST_DEPS)
	@tools/install-tools.sh $(TEST_TOOLS)

install: deps
	@mkdir -p $(LIB)
	R CMD INSTALL --preclean --no-multiarch --no-test-load -l $(LIB) . >$(LIB)/install.log 2>&1 || { cat $(LIB)/install.log; exit 1; }
	@rm -f src/*.o src/*.so

demo: install
	R_LIBS=$(LIB) Rscript -e 'demo("volcano", package = "quilvane", ask = FALSE, echo = FALSE)'

test: deps
	@mkdir -p $(BUILD) && rm -f $(COUNTS)
	@$(MAKE) -k --no-print-directory test-default test-native test-baseline sanitize test-rcpp-cran check; \
	 status=$$?; \
	 awk '{p += $$1; f += $$2} END {printf "%d passed, %d failed\n", p, f; exit (f > 0)}' $(COUNTS) && exit $$status

test-default: install
	QUILVANE_PLAN_TESTS=true R_LIBS=$(LIB) Rscript tools/run-tests.R "tests, default build" $(COUNTS)

# The same suite against a build with aggressive optimisation for this CPU,
# where the compiler would fuse multiply-adds if a kernel source let it.
test-native:
	tools/install-variant.sh $(NATIVE_LIB) -march=native $(foreach v,CXXFLAGS CXX11FLAGS CXX14FLAGS CXX17FLAGS,"$(v)=-O3 -march=native")
	@tools/count-result.sh $(COUNTS) "no fused multiply-add in the -O3 -march=native build" \
	  tools/check-no-fma.sh $(NATIVE_LIB)/quilvane/libs/quilvane.so
	R_LIBS=$(NATIVE_LIB) Rscript tools/run-tests.R "tests, -O3 -march=native build" $(COUNTS)

# The same suite against a build that never dispatches to the AVX2 loops, so
# that the baseline loops are tested on a machine that has AVX2 too.
test-baseline:
	tools/install-variant.sh $(BASELINE_LIB) -DQUILVANE_BASELINE_ONLY "CPPFLAGS=-DQUILVANE_BASELINE_ONLY"
	R_LIBS=$(BASELINE_LIB) Rscript tools/run-tests.R "tests, baseline-only build" $(COUNTS)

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
	  R_LIBS=$(SANITIZE_LIB) Rscript tools/run-tests.R "tests, sanitizer build" $(BUILD)/sanitize-counts

# The package must also build and pass against CRAN's current Rcpp, not only
# Debian's: that Rcpp is installed from CRAN into a library of its own.
test-rcpp-cran:
	@mkdir -p $(BUILD) $(RCPP_CRAN_LIB)
	@test -d $(RCPP_CRAN_LIB)/Rcpp || Rscript -e 'install.packages("Rcpp", lib = "$(RCPP_CRAN_LIB)", quiet = TRUE)' >$(RCPP_CRAN_LIB)/rcpp-install.log 2>&1 || { cat $(RCPP_CRAN_LIB)/rcpp-install.log; exit 1; }
	R_LIBS=$(RCPP_CRAN_LIB) R CMD INSTALL --preclean --no-multiarch -l $(RCPP_CRAN_LIB) . >$(RCPP_CRAN_LIB)/install.log 2>&1 || { cat $(RCPP_CRAN_LIB)/install.log; exit 1; }
	@rm -f src/*.o src/*.so
	R_LIBS=$(RCPP_CRAN_LIB) Rscript -e 'cat("Rcpp", format(packageVersion("Rcpp")), "\n")'
	R_LIBS=$(RCPP_CRAN_LIB) Rscript tools/run-tests.R "tests, built with CRAN's Rcpp" $(COUNTS)

# The suite under valgrind's memcheck on the default build; slow, so not part
# of `make test`.
valgrind: install
	QUILVANE_UNDER_VALGRIND=true R_LIBS=$(LIB) R -d "valgrind --error-exitcode=1 --quiet" --vanilla --slave \
	  -f tools/run-tests.R --args "tests, under valgrind" $(BUILD)/valgrind-counts

check:
	@tools/count-result.sh $(COUNTS) "R CMD check --as-cran" tools/check-package.sh $(BUILD)

bench: install
	@tools/install-deps.sh $(BENCH_DEPS)
	R_LIBS=$(LIB) Rscript bench/labels.R

# Blur benchmark; the Python peers (scipy, OpenCV) come from Debian.
bench-blur: install
	@tools/install-deps.sh $(BENCH_BLUR_DEPS)
	@if ! /usr/bin/python3 -c 'import scipy.ndimage, cv2' >/dev/null 2>&1; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-scipy python3-opencv >/dev/null; \
	  else echo "python3-scipy and python3-opencv are missing: their columns will be empty"; fi; \
	fi
	R_LIBS=$(LIB) Rscript bench/gaussian-blur.R

# Whole-image blur against the tiled blur under the sequential and a
# two-worker multisession plan: time, peak memory, tiling overhead.
bench-tiles: install
	@tools/install-deps.sh Rcpp bench future progressr
	R_LIBS=$(LIB) Rscript bench/tiles.R

clean:
	rm -rf $(LIB) $(NATIVE_LIB) $(BASELINE_LIB) $(SANITIZE_LIB) $(RCPP_CRAN_LIB) $(BUILD) src/*.o src/*.so

# The coordinate-keyed kernels against R's runif idioms.
bench-random: install
	@tools/install-deps.sh Rcpp bench
	R_LIBS=$(LIB) Rscript bench/coord-random.R
