# Convenience targets around CMake. `make` leaves the program at build/tarnel.
.PHONY: all check demo fuzz bench install package clean

PREFIX ?= /usr/local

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

# Honours DESTDIR as well: make install PREFIX=/usr DESTDIR=/tmp/root
install: all
	cmake --install build --prefix "$(PREFIX)"

# build/tarnel_VERSION_ARCH.deb
package: all
	cd build && cpack -G DEB >/dev/null && ls tarnel_*.deb

clean:
	rm -rf build build-asan build-fuzz build-bench
