# make demo   build the library and run the demo
# make test   build everything and run every test suite
BUILD := build
JOBS := $(shell nproc)

.PHONY: demo test deps build clean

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

clean:
	rm -rf $(BUILD)
