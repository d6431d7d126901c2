# The two commands of a fresh Debian machine:
#   make run    install what is missing, build what running needs, start the emulator on its
#               built-in defaults
#   make test   install what is missing, build, run every test
# and the ThreadSanitizer run that continuous integration adds:
#   make test-tsan   the areas that run threads of their own, built with -fsanitize=thread
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
TSAN_BUILD ?= build-tsan
# What running needs: the window program (with the libraries it loads), the headless probe that
# run.sh falls back to, the ROM, the runtime data and the documents the About box links to.
# `make test` builds everything else: the tests and the benchmarks.
RUN_TARGETS ?= quarnix_gui quarnix_frontend quarnix_bios quarnix_data quarnix_docs
# The folder sync (virtdisk), the HTTP server, the settings store and the sound engine, whole;
# utils is what they build on. Of the front end, the tests that run the emulation thread, the GUI
# thread's tasks, the HTTP handlers and the disk threads beside each other (the rest of it draws
# pictures on one thread).
TSAN_LABELS ?= ^(utils|settings|virtdisk|http_control|hdd_sounds)$$
TSAN_FRONTEND_TESTS ?= ^frontend\.(RuntimeActionsTest|RemoteRuntimeTest|RemoteDevicesTest|EmulationThreadTest|SnapshotHandOverTest|MainThreadTasksTest|RemoteControlBridgeTest|TraceRingConcurrencyTest|HddStartupCoordinatorTest|HddAudioOutput|DriveDWatchTest|CmosStateSaverTest)\.

.PHONY: all deps configure build run test test-tsan clean

all: build

deps:
	scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	scripts/run.sh $(BUILD)

test: build
	scripts/run-tests.sh $(BUILD)

# One test at a time: the sanitizer slows the timed network tests so much that, beside the heavy
# folder tests on two cores, they can outlast their clients' time-outs.
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DQUARNIX_SANITIZE=thread -DQUARNIX_AREAS= $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	JOBS=1 scripts/run-tests.sh $(TSAN_BUILD) -L '$(TSAN_LABELS)'
	JOBS=1 scripts/run-tests.sh $(TSAN_BUILD) -R '$(TSAN_FRONTEND_TESTS)'

clean:
	rm -rf $(BUILD) $(TSAN_BUILD)
