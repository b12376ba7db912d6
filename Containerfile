# The vorn container image: the relay, vorn-cli and vorn-bench, the shared
# libraries they link and nothing else (no shell, no package manager, no
# compiler), running as an unprivileged user with the relay as entry point:
#
#   podman run vorn:<version> --addr :8443 --region-id eu-west ...
#
# `make image` builds it (scripts/build-image.sh): it makes a local Debian 12
# base with mmdebstrap and passes it as BASE_IMAGE, since the build machines
# reach no image registry. Elsewhere the default base is Debian's own.
ARG BASE_IMAGE=docker.io/library/debian:12-slim

# Build stage: Debian 12's compiler and libraries, the same as the
# project's own machines (scripts/install-deps.sh).
FROM ${BASE_IMAGE} AS build
COPY scripts/install-deps.sh /tmp/install-deps.sh
RUN bash /tmp/install-deps.sh --build && apt-get install -y -qq --no-install-recommends ca-certificates
COPY . /src
# Only the three programs are built (the tests and benchmarks are not).
RUN cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release \
 && cmake --build /build --target vorn vorn-cli vorn-bench
# The run-time file system, gathered into /out: the programs (stripped),
# every library they link with the dynamic loader (usrmerge layout, as in
# Debian), the CA bundle for vorn-cli --tls, name service configuration, and
# the user and group vorn (65532).
RUN set -eu; \
    mkdir -p /out/usr/bin /out/usr/lib/x86_64-linux-gnu /out/usr/lib64 /out/etc/ssl/certs /out/tmp; \
    ln -s usr/lib /out/lib; ln -s usr/lib64 /out/lib64; ln -s usr/bin /out/bin; \
    chmod 1777 /out/tmp; \
    for p in vorn vorn-cli vorn-bench; do \
      f=$(find /build -type f -name "$p" -perm -u+x | head -n 1); \
      install -m 0755 -s "$f" /out/usr/bin/"$p"; \
    done; \
    for lib in $(ldd /out/usr/bin/* | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u); do \
      cp -L "$lib" /out/usr/lib/x86_64-linux-gnu/; \
    done; \
    cp -L /lib64/ld-linux-x86-64.so.2 /out/usr/lib64/; \
    cp /etc/ssl/certs/ca-certificates.crt /out/etc/ssl/certs/; \
    printf 'root:x:0:0:root:/root:/usr/sbin/nologin\nvorn:x:65532:65532:vorn:/nonexistent:/usr/sbin/nologin\n' > /out/etc/passwd; \
    printf 'root:x:0:\nvorn:x:65532:\n' > /out/etc/group; \
    printf 'hosts: files dns\n' > /out/etc/nsswitch.conf

FROM scratch
COPY --from=build /out/ /
USER 65532:65532
# The relay (TCP), STUN (UDP) and, with --metrics-addr :9093, the metrics.
EXPOSE 8443/tcp 3478/udp 9093/tcp
ENTRYPOINT ["/usr/bin/vorn"]
