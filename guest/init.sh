#!/bin/busybox sh
# /init of the guest image: the first and only long-lived process. It sets
# up the bare system, runs the job script and powers the VM off when the
# script ends, so a failed script never leaves a VM waiting at a shell.
/bin/busybox mkdir -p /proc /sys /dev /tmp /mnt/shared
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp

# No modules.dep: load in order, and retry the ones whose dependencies came
# later, until a round loads nothing more. Drivers for hardware that is not
# there fail to load, which is fine (vboxguest under QEMU, virtio under
# VirtualBox).
left=$(echo $(cat /lib/modules/load-order))
while [ -n "$left" ]; do
  again=""
  for m in $left; do
    insmod "/lib/modules/$m.ko" 2>/dev/null || again="$again $m"
  done
  again=$(echo $again)
  [ "$again" = "$left" ] && break
  left=$again
done
# The floppy driver makes /dev/fd0 a moment after it loads.
i=0
while [ ! -b /dev/fd0 ] && [ $i -lt 20 ]; do sleep 0.1; i=$((i + 1)); done

echo "guest: job starting"
cd /tmp
sh /job/job.sh
echo "guest: job ended with status $?"
sync
poweroff -f
