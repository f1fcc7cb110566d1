# make demo   build the library and run the demo
# make test   build everything and run every test suite
# make check-fast  the developer's loop: install the R package and run its
#              testthat suites once, on the host's BLAS, without services
# make coverage  line coverage of R and C/C++ over the testthat suites
# make docs   the help pages (man/*.Rd) and NAMESPACE, from the roxygen2
#              comments in R/
BUILD := build
JOBS := $(shell nproc)

.PHONY: demo test check-fast coverage docs deps build clean

deps:
	@tools/install-deps.sh cpp r

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	$(BUILD)/tolvane_demo
	tools/run-demo.sh

test: build
	tools/run-tests.sh

check-fast: deps
	tools/check-fast.sh

coverage: deps
	tools/coverage.sh

docs:
	Rscript -e 'roxygen2::roxygenise()'

clean:
	rm -rf $(BUILD)
