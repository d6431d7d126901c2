# The two commands of a fresh Debian machine:
#   make run    install what is missing, build, start the emulator on its built-in defaults
#   make test   install what is missing, build, run every test
# and the ThreadSanitizer run that continuous integration adds:
#   make test-tsan   the areas that run threads of their own, built with -fsanitize=thread
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
TSAN_BUILD ?= build-tsan
# The folder sync (virtdisk), the HTTP server, the settings store and the sound engine; the GUI
# runtime joins when it lands. utils is what they build on.
TSAN_AREAS ?= utils;settings;virtdisk;http_control;hdd_sounds

.PHONY: all deps configure build run test test-tsan clean

all: build

deps:
	scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run.sh $(BUILD)

test: build
	scripts/run-tests.sh $(BUILD)

# One test at a time: the sanitizer slows the timed network tests so much that, beside the heavy
# folder tests on two cores, they can outlast their clients' time-outs.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DQUARNIX_SANITIZE=thread "-DQUARNIX_AREAS=$(TSAN_AREAS)" $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	JOBS=1 scripts/run-tests.sh $(TSAN_BUILD)

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
