// The hardware-codec probe and store live here.
