// Adaptive Huffman coding of -lh1- and -lh2-: both ends update the trees
// after every symbol, so the data carries no code tables.
//
// Nodes of one tree are kept in order of non-increasing weight; a group is a
// run of nodes with equal weight and its leader the lowest index in it.
// Incrementing a node first swaps it with its group's leader, which keeps the
// order (the sibling property).
#include <cstring>

#include "lha_decoders.h"

namespace {

using Tables = VfsLhaAdaptiveTables;
constexpr int kNodes = 884;
constexpr int kCharRoot = 0;    // character tree: nodes 0 .. 627
constexpr int kPosRoot = 628;   // position tree: nodes 628 on
constexpr int kPosBase = 314;   // leafOf index of position symbol 0

uint16_t takeGroup(Tables& a) { return a.spareGroups[a.groupsInUse++]; }
void giveGroup(Tables& a, uint16_t g) { a.spareGroups[--a.groupsInUse] = g; }

// Adds 1 to the weight of node p and returns the parent of the node that
// was incremented.
int LhaIncrementNode(Tables& a, int p) {
    const uint16_t g = a.group[p];
    const int q = a.leader[g];
    if (q != p) {
        // Swap p's subtree with the leader's, then increment at the leader.
        const int r = a.child[p];
        const int s = a.child[q];
        a.child[p] = static_cast<int16_t>(s);
        a.child[q] = static_cast<int16_t>(r);
        if (r >= 0)
            a.parent[r] = a.parent[r - 1] = static_cast<uint16_t>(q);
        else
            a.leafOf[~r] = static_cast<uint16_t>(q);
        if (s >= 0)
            a.parent[s] = a.parent[s - 1] = static_cast<uint16_t>(p);
        else
            a.leafOf[~s] = static_cast<uint16_t>(p);
        p = q;
    } else if (a.group[p + 1] != g) {
        // p is alone in its group.
        if (++a.weight[p] == a.weight[p - 1]) {
            giveGroup(a, g);
            a.group[p] = a.group[p - 1];
        }
        return a.parent[p];
    }
    a.leader[g]++;
    if (++a.weight[p] == a.weight[p - 1]) {
        a.group[p] = a.group[p - 1];
    } else {
        a.group[p] = takeGroup(a);
        a.leader[a.group[p]] = static_cast<uint16_t>(p);
    }
    return a.parent[p];
}

// Halves the weights of the tree in nodes s .. e-1 and rebuilds it.
void LhaRebuildTree(Tables& a, int s, int e) {
    int j = s;
    for (int i = s; i < e; ++i) {
        if (a.child[i] < 0) {
            a.weight[j] = static_cast<uint16_t>((a.weight[i] + 1) / 2);
            a.child[j] = a.child[i];
            ++j;
        }
        if (a.leader[a.group[i]] == i) giveGroup(a, a.group[i]);
    }
    --j;
    int i = e - 1;
    int l = e - 2;
    while (i >= s) {
        while (i >= l) {
            a.weight[i] = a.weight[j];
            a.child[i] = a.child[j];
            --i;
            --j;
        }
        const unsigned f = static_cast<unsigned>(a.weight[l]) + a.weight[l + 1];
        int k = s;
        while (k < e && f < a.weight[k]) ++k;
        while (j >= k) {
            a.weight[i] = a.weight[j];
            a.child[i] = a.child[j];
            --i;
            --j;
        }
        a.weight[i] = static_cast<uint16_t>(f);
        a.child[i] = static_cast<int16_t>(l + 1);
        --i;
        l -= 2;
    }
    unsigned f = 0;
    uint16_t g = 0;
    for (i = s; i < e; ++i) {
        const int c = a.child[i];
        if (c < 0)
            a.leafOf[~c] = static_cast<uint16_t>(i);
        else
            a.parent[c] = a.parent[c - 1] = static_cast<uint16_t>(i);
        if (a.weight[i] == f) {
            a.group[i] = g;
        } else {
            g = takeGroup(a);
            a.group[i] = g;
            a.leader[g] = static_cast<uint16_t>(i);
            f = a.weight[i];
        }
    }
}

void LhaCountChar(LhaDecoder& d, int symbol) {
    Tables& a = *d.state->adaptiveTables;
    if (a.weight[kCharRoot] == 0x8000) LhaRebuildTree(a, kCharRoot, 2 * d.params->charCodes - 1);
    a.weight[kCharRoot]++;
    int q = a.leafOf[symbol];
    do {
        q = LhaIncrementNode(a, q);
    } while (q != kCharRoot);
}

void LhaCountPosition(Tables& a, int p) {
    if (a.positionUpdates == 0x8000) {
        LhaRebuildTree(a, kPosRoot, a.lastPositionNode + 1);
        a.positionUpdates = a.weight[kPosRoot];
        a.weight[kPosRoot] = 0xFFFF;
    }
    int q = a.leafOf[kPosBase + p];
    while (q != kPosRoot) q = LhaIncrementNode(a, q);
    a.positionUpdates++;
}

// Grows the position tree by the leaf of position symbol p: the last node
// becomes internal, with the old leaf and the new one (weight 0) below it.
void LhaAddPositionLeaf(Tables& a, int p) {
    const int last = a.lastPositionNode;
    const int r = last + 1;
    const int q = r + 1;
    a.child[r] = a.child[last];
    a.leafOf[~a.child[r]] = static_cast<uint16_t>(r);
    a.child[q] = static_cast<int16_t>(~(p + kPosBase));
    a.child[last] = static_cast<int16_t>(q);
    a.weight[r] = a.weight[last];
    a.weight[q] = 0;
    a.group[r] = a.group[last];
    if (last == kPosRoot) {
        a.weight[kPosRoot] = 0xFFFF;
        a.leader[a.group[kPosRoot]]++;
    }
    a.parent[r] = a.parent[q] = static_cast<uint16_t>(last);
    a.group[q] = takeGroup(a);
    a.leader[a.group[q]] = static_cast<uint16_t>(q);
    a.leafOf[p + kPosBase] = static_cast<uint16_t>(q);
    a.lastPositionNode = static_cast<uint16_t>(q);
    LhaCountPosition(a, p);
}

// Walks a tree from the child value c of its root, one input bit per level.
// Returns the leaf's child value (~symbol), or 0 when the walk leaves the
// tree or runs longer than the tree can be deep.
int walk(LhaDecoder& d, int c, int lo, int hi) {
    const int16_t* child = d.state->adaptiveTables->child;
    uint16_t buf = d.state->bitBuffer;
    int k = 0;
    for (int steps = 0; c > 0; ++steps) {
        const int node = (buf & 0x8000) ? c - 1 : c;
        if (node < lo || node >= hi || steps >= hi - lo) return 0;
        c = child[node];
        buf = static_cast<uint16_t>(buf << 1);
        if (++k == 16) {
            LhaFillBits(d, 16);
            buf = d.state->bitBuffer;
            k = 0;
        }
    }
    LhaFillBits(d, k);
    return c;
}

}  // namespace

void LhaInitCharTree(LhaDecoder& d) {
    Tables& a = *d.state->adaptiveTables;
    const int n = d.params->charCodes;
    d.params->escapeCode = static_cast<uint16_t>(n < d.params->maxMatch + 254 ? n - 1 : 512);
    for (int i = 0; i < 628; ++i) {
        a.spareGroups[i] = static_cast<uint16_t>(i);
        a.group[i] = 0;
    }
    for (int i = 0, j = 2 * n - 2; i < n; ++i, --j) {
        a.weight[j] = 1;
        a.child[j] = static_cast<int16_t>(~i);
        a.leafOf[i] = static_cast<uint16_t>(j);
        a.group[j] = 1;
    }
    a.groupsInUse = 2;
    a.leader[1] = static_cast<uint16_t>(n - 1);
    for (int i = 2 * n - 2, j = n - 2; j >= 0; --j, i -= 2) {
        a.weight[j] = static_cast<uint16_t>(a.weight[i] + a.weight[i - 1]);
        a.child[j] = static_cast<int16_t>(i);
        a.parent[i] = a.parent[i - 1] = static_cast<uint16_t>(j);
        if (a.weight[j] == a.weight[j + 1]) {
            a.group[j] = a.group[j + 1];
        } else {
            a.group[j] = takeGroup(a);
        }
        a.leader[a.group[j]] = static_cast<uint16_t>(j);
    }
}

void LhaInitPositionTree(LhaDecoder& d) {
    Tables& a = *d.state->adaptiveTables;
    a.weight[kPosRoot] = 1;
    a.child[kPosRoot] = ~kPosBase;
    a.leafOf[kPosBase] = kPosRoot;
    a.group[kPosRoot] = takeGroup(a);
    a.leader[a.group[kPosRoot]] = kPosRoot;
    a.lastPositionNode = kPosRoot;
    a.positionUpdates = 0;
    d.params->positionLimit = d.params->dictSize;
    a.nextGrowth = 64;
}

uint16_t LhaStartLh2(LhaDecoder& d) {
    std::memset(d.state->adaptiveTables, 0, sizeof *d.state->adaptiveTables);
    d.params->charCodes = 286;
    d.params->maxMatch = 256;
    LhaResetBits(d);
    LhaInitCharTree(d);
    LhaInitPositionTree(d);
    return 0;
}

uint16_t LhaDecodeCharDynamic(LhaDecoder& d) {
    const int c = walk(d, d.state->adaptiveTables->child[kCharRoot], kCharRoot, kPosRoot);
    if (c >= 0) {
        d.params->errorFlag = 1;
        return 0;
    }
    const int symbol = ~c;
    LhaCountChar(d, symbol);
    if (symbol == d.params->escapeCode) return static_cast<uint16_t>(symbol + LhaTakeBits(d, 8));
    return static_cast<uint16_t>(symbol);
}

uint16_t LhaDecodePositionDynamic(LhaDecoder& d) {
    Tables& a = *d.state->adaptiveTables;
    while (d.state->charsDecoded > a.nextGrowth) {
        LhaAddPositionLeaf(a, static_cast<int>(a.nextGrowth / 64));
        a.nextGrowth += 64;
        if (a.nextGrowth >= d.params->positionLimit) a.nextGrowth = 0xFFFFFFFF;
    }
    const int root = a.child[kPosRoot];
    const int c = root < 0 ? root : walk(d, root, kPosRoot, kNodes);
    if (c >= 0) {
        d.params->errorFlag = 1;
        return 0;
    }
    const int p = ~c - kPosBase;
    LhaCountPosition(a, p);
    return static_cast<uint16_t>((p << 6) + LhaTakeBits(d, 6));
}
