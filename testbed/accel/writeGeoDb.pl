#!/usr/bin/perl
# Writes the location database of the acceleration test network: each
# network given maps to a location code, stored the way the engine's route
# table reads it (a key byte, then every code byte combined with the key,
# in hexadecimal, as the first key of the record's map).
# usage: writeGeoDb.pl OUTPUT NETWORK=CODE...
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my $out = shift or die "usage: $0 OUTPUT NETWORK=CODE...\n";
@ARGV or die "usage: $0 OUTPUT NETWORK=CODE...\n";

my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 4,
    record_size              => 24,
    # The test network lives in private ranges.
    remove_reserved_networks => 0,
    database_type            => 'Pondrake-Accel-Test-Location',
    languages                => ['en'],
    description              => { en => 'acceleration test network locations' },
    map_key_type_callback    => sub { 'uint32' },
);

my $key = 0x2b;
for my $entry (@ARGV) {
    my ($net, $code) = split(/=/, $entry, 2);
    die "bad entry '$entry' (want NETWORK=CODE)\n" unless defined $code && $code =~ /^[A-Z]{2}$/;
    my $stored = sprintf('%02x', $key) . join('', map { sprintf('%02x', ord($_) ^ $key) } split(//, $code));
    $tree->insert_network($net, { $stored => 1 });
    $key = ($key + 0x11) & 0xff;
}

open(my $fh, '>:raw', $out) or die "cannot write $out: $!\n";
$tree->write_tree($fh);
close($fh) or die "cannot close $out: $!\n";
