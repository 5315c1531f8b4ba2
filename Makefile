# The command interface over the CMake build.
#   make         build both DLLs (and what ships with them) into dist/
#   make test    run the whole test suite under Wine, 32- and 64-bit (side
#                by side on 8 or more cores)
#   make demo    open the real scan over a demo folder under Wine
#   make bench   print the benchmarks
SHELL := /bin/bash
MAKEFLAGS += --no-print-directory

BUILD  ?= build
JOBS   ?= $(shell nproc)
ARCHES ?= x86 x64

toolchain_x86 = cmake/toolchain-mingw-i686.cmake
toolchain_x64 = cmake/toolchain-mingw-x86_64.cmake

.PHONY: all platform configure build dist test demo bench clean

all: dist

platform:
	@bash tools/install-platform.sh

configure: platform
	@for arch in $(ARCHES); do \
	    case $$arch in x86) tc=$(toolchain_x86);; x64) tc=$(toolchain_x64);; esac; \
	    cmake -S . -B $(BUILD)/$$arch -DCMAKE_TOOLCHAIN_FILE=$$tc >/dev/null || exit 1; \
	done

build: configure
	@for arch in $(ARCHES); do \
	    cmake --build $(BUILD)/$$arch -j $(JOBS) || exit 1; \
	done

dist: build
	@for arch in $(ARCHES); do \
	    mkdir -p dist/$$arch && cp $(BUILD)/$$arch/trevasol.dll dist/$$arch/ || exit 1; \
	done
	@if [ -f installer/build.sh ]; then bash installer/build.sh $(BUILD) dist || exit 1; fi
	@echo "Built: $$(ls dist/*/trevasol.dll dist/*.exe 2>/dev/null | tr '\n' ' ')"

# On 8 or more cores the suites run side by side, each on half of them, and
# each one's output is printed whole when it ends (tests/run-arches.sh).
test: dist
	@bash tests/run-arches.sh $(BUILD) $(ARCHES)

demo: dist
	@if [ -f tools/demo.sh ]; then bash tools/demo.sh $(BUILD); \
	else echo "make demo is not there yet: it arrives with the installer and the shell host."; fi

bench: dist
	@if [ -f bench/run.sh ]; then bash bench/run.sh $(BUILD); \
	else echo "make bench is not there yet."; fi

clean:
	rm -rf $(BUILD) dist
