library(testthat)
library(quilvane)

test_check("quilvane")
