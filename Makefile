# Convenience targets around CMake. `make` leaves the program at build/tarnel.
.PHONY: all check demo fuzz bench clean

all:
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build -j$$(nproc)

check:
	scripts/test

demo:
	scripts/demo

fuzz:
	scripts/fuzz

bench:
	scripts/bench

clean:
	rm -rf build build-asan build-fuzz build-bench
