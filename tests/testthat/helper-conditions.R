# Runs expr and returns the condition it signals (NULL if none), so that
# tests can look at the class vector, the message and the call together.
catchCondition <- function(expr) {
  tryCatch({
    expr
    NULL
  }, condition = function(cond) cond)
}

# Bit pattern of each double, so that +0 and -0 differ; missing values are
# reduced to their kind ("NA" or "NaN"), as R tells them apart, whatever the
# quiet bit that arithmetic sets on them.
bits <- function(x) {
  pattern <- vapply(as.double(x), function(v) {
    paste(rev(as.character(writeBin(v, raw(), endian = "little"))), collapse = "")
  }, character(1))
  pattern[is.na(x)] <- "NA"
  pattern[is.nan(x)] <- "NaN"
  pattern
}
