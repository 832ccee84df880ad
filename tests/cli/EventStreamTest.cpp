// Defines a single global integer, which starts out as zero.
int placeholder2;
