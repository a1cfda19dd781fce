// Writes LHA archives for every method at header levels 0, 1 and 2, with the
// member contents beside them for comparison.
import java.io.*;
import java.util.*;
import jp.gr.java_conf.dangan.util.lha.*;

public class LhaGen {
    // Text-like data with near and far repeats and stretches of random bytes:
    // long enough for the adaptive trees to rebuild and every dictionary to wrap.
    static byte[] mixed(int size, long seed) {
        Random r = new Random(seed);
        String[] words = {"the ", "archive ", "member ", "window ", "LHA ", "decoder ", "tree ", "0123456789 ",
                          "position ", "length ", "\r\n", "quovex ", "restart ", "point "};
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        while (b.size() < size) {
            int kind = r.nextInt(10);
            byte[] sofar = b.toByteArray();
            if (kind < 5) {
                for (int i = 0; i < 20; i++) {
                    byte[] w = words[r.nextInt(words.length)].getBytes();
                    b.write(w, 0, w.length);
                }
            } else if (kind < 8 && sofar.length > 1000) {
                int len = 3 + r.nextInt(300);
                int from = r.nextInt(sofar.length - len);
                b.write(sofar, from, len);
            } else {
                byte[] x = new byte[1 + r.nextInt(400)];
                r.nextBytes(x);
                b.write(x, 0, x.length);
            }
        }
        return Arrays.copyOf(b.toByteArray(), size);
    }

    // Benchmark inputs: one member of `size` bytes per method given.
    static void bench(File out, int size, String[] methods) throws Exception {
        byte[] data = mixed(size, 3);
        for (String m : methods) {
            try (LhaOutputStream os = new LhaOutputStream(new FileOutputStream(new File(out, "bench" + m + ".lzh")))) {
                LhaHeader h = new LhaHeader("bench.bin");
                h.setCompressMethod(m);
                h.setHeaderLevel(2);
                os.putNextEntry(h);
                os.write(data);
                os.closeEntry();
            }
        }
    }

    // Members that end at or just past the ends of 2, 4, 8, 32 and 64 KiB
    // windows, where the last match is cut by a window's end: repeated bytes
    // (one long match) and mixed data, every method at header level 2; the
    // 8,193-byte ones also at levels 0 and 1. ends_<method>_h<level>.lzh holds
    // members named r<size>.bin and m<size>.bin, whose contents lie beside.
    static final int[] WINDOW_ENDS = {2047, 2048, 2049, 2052, 4095, 4096, 4097, 4100, 6145, 8191, 8192, 8193,
                                      8196, 12289, 16385, 24577, 32767, 32768, 32769, 32772, 65535, 65536, 65537,
                                      65540, 98305, 131073};

    static void windowEnds(File out) throws Exception {
        String[] methods = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-", "-lh6-", "-lh7-", "-lzs-", "-lz5-",
                            "-lz4-"};
        File dir = new File(out, "ends");
        dir.mkdirs();
        List<String> names = new ArrayList<>();
        List<byte[]> contents = new ArrayList<>();
        for (int size : WINDOW_ENDS) {
            byte[] same = new byte[size];
            Arrays.fill(same, (byte) 'a');
            names.add("r" + size + ".bin");
            contents.add(same);
            names.add("m" + size + ".bin");
            contents.add(mixed(size, size));
        }
        for (int i = 0; i < names.size(); i++) {
            try (FileOutputStream f = new FileOutputStream(new File(dir, names.get(i)))) {
                f.write(contents.get(i));
            }
        }
        for (String m : methods) {
            for (int level = 0; level <= 2; level++) {
                String name = "ends_" + m.substring(1, 4) + "_h" + level + ".lzh";
                try (LhaOutputStream os = new LhaOutputStream(new FileOutputStream(new File(dir, name)))) {
                    for (int i = 0; i < names.size(); i++) {
                        if (level < 2 && contents.get(i).length != 8193) continue;
                        LhaHeader h = new LhaHeader(names.get(i));
                        h.setCompressMethod(m);
                        h.setHeaderLevel(level);
                        os.putNextEntry(h);
                        os.write(contents.get(i));
                        os.closeEntry();
                    }
                }
            }
        }
    }

    public static void main(String[] a) throws Exception {
        File out = new File(a[0]);
        out.mkdirs();
        if (a.length > 2 && a[1].equals("bench")) {
            bench(out, Integer.parseInt(a[2]), Arrays.copyOfRange(a, 3, a.length));
            return;
        }
        windowEnds(out);
        byte[][] members = {mixed(300000, 1), new byte[0], "x".getBytes(), mixed(5000, 2)};
        String[] names = {"big.bin", "empty.bin", "one.bin", "small.bin"};
        for (int i = 0; i < members.length; i++) {
            try (FileOutputStream f = new FileOutputStream(new File(out, names[i]))) {
                f.write(members[i]);
            }
        }
        String[] methods = {"-lh0-", "-lh1-", "-lh2-", "-lh3-", "-lh4-", "-lh5-", "-lh6-", "-lh7-",
                            "-lzs-", "-lz5-", "-lz4-"};
        for (String m : methods) {
            for (int level = 0; level <= 2; level++) {
                String name = m.substring(1, 4) + "_h" + level + ".lzh";
                try (LhaOutputStream os = new LhaOutputStream(new FileOutputStream(new File(out, name)))) {
                    for (int i = 0; i < members.length; i++) {
                        LhaHeader h = new LhaHeader(names[i]);
                        h.setCompressMethod(m);
                        h.setHeaderLevel(level);
                        os.putNextEntry(h);
                        os.write(members[i]);
                        os.closeEntry();
                    }
                }
            }
        }
    }
}
