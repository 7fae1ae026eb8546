// 3-D transposed convolution of a batch-1 tensor, group 1, dilation 1, no activation, in one
// launch, by gathering: each work-item makes four output channels of one output voxel from the
// input voxels that reach it. Weights are tiles of 16 per (output block, tap, input block):
// input lane i holds the four output lanes at i*4. The sum runs bias first, then taps (depth,
// row, column), input blocks ascending, input lanes x, y, z, w.
#ifdef MNN_SUPPORT_FP16
#pragma OPENCL EXTENSION cl_khr_fp16 : enable
#endif

#define GLOBAL_SIZE_3_DIMS \
    __private const int global_size_dim0, __private const int global_size_dim1, __private const int global_size_dim2,

#define DEAL_NON_UNIFORM_DIM3(input1, input2, input3) \
    if (input1 >= global_size_dim0 || input2 >= global_size_dim1 || input3 >= global_size_dim2) { \
        return; \
    }

// The input index that reaches output index o through tap k (o = i * s - p + k), or -1 when
// none does: the division has to be exact and the index in range.
inline int deconv3d_source(int o, int p, int k, int s, int n) {
    const int z = o + p - k;
    if (z < 0 || z % s != 0) return -1;
    const int i = z / s;
    return i < n ? i : -1;
}

inline COMPUTE_FLOAT4 deconv3d_tile(COMPUTE_FLOAT4 acc, COMPUTE_FLOAT4 x, __global const FLOAT* w) {
    acc = mad((COMPUTE_FLOAT4)(x.x), CONVERT_COMPUTE_FLOAT4(vload4(0, w)), acc);
    acc = mad((COMPUTE_FLOAT4)(x.y), CONVERT_COMPUTE_FLOAT4(vload4(0, w + 4)), acc);
    acc = mad((COMPUTE_FLOAT4)(x.z), CONVERT_COMPUTE_FLOAT4(vload4(0, w + 8)), acc);
    acc = mad((COMPUTE_FLOAT4)(x.w), CONVERT_COMPUTE_FLOAT4(vload4(0, w + 12)), acc);
    return acc;
}

// Channel-packed input and output ([C/4][D][H][W][4]); all four lanes of a block are stored.
__kernel void deconv_3d_buf_nc4dhw4(GLOBAL_SIZE_3_DIMS
                                    __global const FLOAT* input,
                                    __global const FLOAT* weight,
                                    __global const FLOAT* bias,
                                    __global FLOAT* output,
                                    __private const int in_cblock,
                                    __private const int in_d, __private const int in_h, __private const int in_w,
                                    __private const int out_d, __private const int out_h, __private const int out_w,
                                    __private const int kd, __private const int kh, __private const int kw,
                                    __private const int sd, __private const int sh, __private const int sw,
                                    __private const int pd, __private const int ph, __private const int pw) {
    const int ox = get_global_id(0);
    const int dh = get_global_id(1);
    const int ob = get_global_id(2);
    DEAL_NON_UNIFORM_DIM3(ox, dh, ob);
    const int od = dh / out_h;
    const int oh = dh % out_h;
    const int tile = in_cblock * 16;
    const int base = ob * (kd * kh * kw * tile);
    const int in_step = in_d * in_h * in_w;

    COMPUTE_FLOAT4 acc = CONVERT_COMPUTE_FLOAT4(vload4(ob, bias));
    for (int kdi = 0; kdi < kd; ++kdi) {
        const int id = deconv3d_source(od, pd, kdi, sd, in_d);
        if (id < 0) continue;
        for (int khi = 0; khi < kh; ++khi) {
            const int ih = deconv3d_source(oh, ph, khi, sh, in_h);
            if (ih < 0) continue;
            for (int kwi = 0; kwi < kw; ++kwi) {
                const int iw = deconv3d_source(ox, pw, kwi, sw, in_w);
                if (iw < 0) continue;
                int w_off = base + ((kdi * kh + khi) * kw + kwi) * tile;
                int in_idx = (id * in_h + ih) * in_w + iw;
                for (int ib = 0; ib < in_cblock; ++ib) {
                    acc = deconv3d_tile(acc, CONVERT_COMPUTE_FLOAT4(vload4(in_idx, input)), weight + w_off);
                    w_off += 16;
                    in_idx += in_step;
                }
            }
        }
    }
    vstore4(CONVERT_FLOAT4(acc), ((ob * out_d + od) * out_h + oh) * out_w + ox, output);
}

// Plain [C][D][H][W] input of in_c channels and output of out_c channels: input channels past
// in_c count as zero and are not read; output channels past out_c are not written.
__kernel void deconv_3d_buf_nchw(GLOBAL_SIZE_3_DIMS
                                 __global const FLOAT* input,
                                 __global const FLOAT* weight,
                                 __global const FLOAT* bias,
                                 __global FLOAT* output,
                                 __private const int in_c,
                                 __private const int in_d, __private const int in_h, __private const int in_w,
                                 __private const int out_c,
                                 __private const int out_d, __private const int out_h, __private const int out_w,
                                 __private const int kd, __private const int kh, __private const int kw,
                                 __private const int sd, __private const int sh, __private const int sw,
                                 __private const int pd, __private const int ph, __private const int pw) {
    const int ox = get_global_id(0);
    const int dh = get_global_id(1);
    const int ob = get_global_id(2);
    DEAL_NON_UNIFORM_DIM3(ox, dh, ob);
    const int od = dh / out_h;
    const int oh = dh % out_h;
    const int in_cblock = (in_c + 3) / 4;
    const int tile = in_cblock * 16;
    const int base = ob * (kd * kh * kw * tile);
    const int in_step = in_d * in_h * in_w;

    COMPUTE_FLOAT4 acc = CONVERT_COMPUTE_FLOAT4(vload4(ob, bias));
    for (int kdi = 0; kdi < kd; ++kdi) {
        const int id = deconv3d_source(od, pd, kdi, sd, in_d);
        if (id < 0) continue;
        for (int khi = 0; khi < kh; ++khi) {
            const int ih = deconv3d_source(oh, ph, khi, sh, in_h);
            if (ih < 0) continue;
            for (int kwi = 0; kwi < kw; ++kwi) {
                const int iw = deconv3d_source(ox, pw, kwi, sw, in_w);
                if (iw < 0) continue;
                int w_off = base + ((kdi * kh + khi) * kw + kwi) * tile;
                const int voxel = (id * in_h + ih) * in_w + iw;
                for (int ib = 0; ib < in_cblock; ++ib) {
                    const int c = ib * 4;
                    COMPUTE_FLOAT4 x = (COMPUTE_FLOAT4)(0);
                    x.x = CONVERT_COMPUTE_FLOAT(input[c * in_step + voxel]);
                    if (c + 1 < in_c) x.y = CONVERT_COMPUTE_FLOAT(input[(c + 1) * in_step + voxel]);
                    if (c + 2 < in_c) x.z = CONVERT_COMPUTE_FLOAT(input[(c + 2) * in_step + voxel]);
                    if (c + 3 < in_c) x.w = CONVERT_COMPUTE_FLOAT(input[(c + 3) * in_step + voxel]);
                    acc = deconv3d_tile(acc, x, weight + w_off);
                    w_off += 16;
                }
            }
        }
    }
    const int out_step = out_d * out_h * out_w;
    const int out_voxel = (od * out_h + oh) * out_w + ox;
    const int c0 = ob * 4;
    output[c0 * out_step + out_voxel] = CONVERT_FLOAT(acc.x);
    if (c0 + 1 < out_c) output[(c0 + 1) * out_step + out_voxel] = CONVERT_FLOAT(acc.y);
    if (c0 + 2 < out_c) output[(c0 + 2) * out_step + out_voxel] = CONVERT_FLOAT(acc.z);
    if (c0 + 3 < out_c) output[(c0 + 3) * out_step + out_voxel] = CONVERT_FLOAT(acc.w);
}
