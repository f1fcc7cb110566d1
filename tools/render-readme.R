# Makes README.md from README.Rmd with the package installed in build/lib
# (R CMD INSTALL -l build/lib .), so that the printed output in the README is
# what the package prints; tests/testthat/test-readme.R checks that it still
# is.  Run from the repository root: Rscript tools/render-readme.R
.libPaths(c("build/lib", .libPaths()))
stopifnot(file.exists("README.Rmd"))
# knitr alone (no pandoc): the markdown stays as written.
knitr::knit("README.Rmd", "README.md", quiet = TRUE, envir = new.env())
