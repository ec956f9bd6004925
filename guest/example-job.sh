# The job script of the example guest image (scripts/guest-image without a
# JOB_SCRIPT): what a project's guest does, in a few lines of busybox sh.
# /init runs it with guestkeeper-guest on PATH and powers the VM off when it
# ends, whatever its exit status.
set -e
kit=guestkeeper-guest

# The shared folder: 9p under QEMU, vboxsf under VirtualBox.
$kit mount-shared /mnt/shared

# The init data (init_data.xml of the slot) from the floppy channel.
$kit init-data -o /tmp/init_data.xml
echo "init data: $(wc -c </tmp/init_data.xml) bytes"

# The names below must be the job file's: guestkeeper-guest takes them from
# vbox_job.xml in the shared folder (copy_to_shared), or from the options.
names="--progress-file progress --completion-file finished --trickle-file halfway.xml --upload-file partial_result.dat"
[ -e /mnt/shared/vbox_job.xml ] && names=""

for step in 1 2 3 4; do
  sleep 1 # the computation
  $kit $names progress "0.$((step * 2))"
  if [ "$step" = 2 ]; then
    echo "<halfway>yes</halfway>" | $kit $names trickle halfway.xml -
    echo "partial result" >/tmp/partial
    $kit $names upload partial_result.dat /tmp/partial
  fi
done

$kit $names finish 0 "The example job computed four steps." --notice
