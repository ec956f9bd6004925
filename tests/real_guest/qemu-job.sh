# The job script of the QEMU controller's end-to-end tests
# (qemu_job_test.cc), run in the guest by /init. The test's job copies a
# file "plan" into the shared folder (copy_to_shared) that says what to do,
# and its vbox_job.xml, from which the kit takes the file names.
kit=guestkeeper-guest
$kit mount-shared /mnt/shared || exit 1
plan=$(cat /mnt/shared/plan)
echo "qemu job: plan $plan"

# Copies a file into the share whole (the test reads it once it is there).
report() {
  cp "$1" "/mnt/shared/$2.tmp" && mv "/mnt/shared/$2.tmp" "/mnt/shared/$2"
}

# About a second of busy computing: the VM's CPU time grows while it runs.
compute() {
  end=$(($(date +%s) + 1))
  while [ "$(date +%s)" -lt "$end" ]; do :; done
}

# STEPS seconds of computing with progress, the share mounted only for each
# write (--transient), so the VM can be snapshotted between them.
work() {
  k="$kit --transient"
  i=0
  while [ "$i" -lt "$1" ]; do
    compute
    i=$((i + 1))
    $k progress "$(awk "BEGIN { print $i / $1 }")"
  done
}

case "$plan" in
exchange)
  $kit init-data -o /tmp/init --timeout 120 && report /tmp/init init.out
  $kit progress 0.4
  echo "<t>from the guest</t>" | $kit trickle t.xml -
  seq 1 1000 >/tmp/up
  $kit upload result.dat /tmp/up
  # A service on guest port 80, which the job forwards from the host.
  mkdir -p /www
  echo "hello from the guest" >/www/index.html
  ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up
  httpd -p 80 -h /www
  echo up >/tmp/w && report /tmp/w web.up
  # The client switches the network off: the link goes down in the guest.
  i=0
  while [ "$(cat /sys/class/net/eth0/carrier 2>/dev/null)" != 0 ] && [ $i -lt 1200 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  cat /sys/class/net/eth0/carrier >/tmp/c && report /tmp/c carrier.out
  $kit finish 3 "exchange done" --notice
  ;;
work)
  steps=$(cat /mnt/shared/steps 2>/dev/null || echo 60)
  $kit umount-shared /mnt/shared
  work "$steps"
  $kit --transient finish 0 "worked"
  ;;
tempexit)
  $kit umount-shared /mnt/shared
  work 20
  $kit --transient temporary-exit 5 "back in five seconds" --notice
  work 5
  $kit --transient finish 0 "resumed and done"
  ;;
panic)
  echo 1 >/proc/sys/kernel/sysrq
  echo c >/proc/sysrq-trigger
  ;;
esac
