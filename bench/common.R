# Helpers shared by the benchmark scripts.

has <- function(pkg) requireNamespace(pkg, quietly = TRUE)

# Prints a bench::mark result as a table: median time, the ratio of every
# expression's time to the first one's (quilvane's) from the same run, and
# the memory each allocates in R.
report <- function(title, marks) {
  times <- as.numeric(marks$median)
  out <- data.frame(
    expression = vapply(marks$expression, function(e) paste(deparse(e), collapse = ""), ""),
    median_s = signif(times, 3),
    ratio_to_quilvane = signif(times / times[1], 3),
    mem_alloc_MB = signif(as.numeric(marks$mem_alloc) / 2^20, 3)
  )
  cat("\n##", title, "\n")
  print(out, row.names = FALSE, right = FALSE)
}
