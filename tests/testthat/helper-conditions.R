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
# quiet bit that arithmetic sets on them. The whole vector is read back at
# once as unsigned 16-bit quarters, printed in hexadecimal from the most
# significant down (a call per element took seconds for a million doubles).
bits <- function(x) {
  quarters <- matrix(readBin(writeBin(as.double(x), raw(), endian = "little"), "integer",
                             n = 4L * length(x), size = 2L, signed = FALSE, endian = "little"), nrow = 4L)
  pattern <- sprintf("%04x%04x%04x%04x", quarters[4L, ], quarters[3L, ], quarters[2L, ], quarters[1L, ])
  pattern[is.na(x)] <- "NA"
  pattern[is.nan(x)] <- "NaN"
  pattern
}
