% Argument readers through a test-only MEX: how each option value is converted and which values
% are refused.

%!function check_error(f, id, part)
%!  try
%!    f();
%!  catch err
%!    assert(err.identifier, id);
%!    if nargin > 2
%!      assert(! isempty(strfind(err.message, part)), ['message was: ' err.message]);
%!    end
%!    return;
%!  end
%!  error('test:noerror', 'expected the error %s', id);
%!endfunction

%!function s = opts(varargin)
%!  s = zorp_args_probe('options', struct(varargin{:}));
%!endfunction

%!test
%! % Defaults, from an empty struct and from an empty struct array.
%! for o = {struct(), struct('a', {}), repmat(struct('thread', 5), 0, 1)}
%!   s = zorp_args_probe('options', o{1});
%!   assert(s.compute, 'auto');
%!   assert([s.thread, s.spacing, s.num_classes, s.out_classes, s.spm], [0, 0.75, 18, 18, 0], 1e-7);
%!   assert(s.patch, [256 256 192]);
%!   assert([s.verbose s.tpm s.tpm_t s.upsample s.lowmem], [1 0 1 0 0]);
%!   assert([s.cudnn_max_workspace s.arena_extend s.gpu_mem_limit s.gpu s.gpu_platform], [1 0 0 0 0]);
%!   assert([s.mnn_fp16 s.mnn_buffer s.arena], [0 1 1]);
%!   assert([s.patch_set s.thread_set s.arena_set s.cudnn_max_workspace_set s.gpu_mem_limit_set], [0 0 0 0 0]);
%! end

%!test
%! % Conversions: truncation, flags, texts.
%! assert(opts('thread', 3.9).thread, 3);
%! assert(opts('thread', 3.9).thread_set, 1);
%! assert(opts('verbose', 0.5).verbose, 1);
%! assert(opts('verbose', NaN).verbose, 1);
%! assert(opts('verbose', 0).verbose, 0);
%! assert(opts('verbose', false).verbose, 0);
%! assert(opts('arena_extend', 0.5).arena_extend, 0);
%! assert(opts('arena_extend', 'same').arena_extend, 1);
%! assert(opts('arena_extend', 'kSameAsRequested').arena_extend, 1);
%! assert(opts('arena_extend', 'other').arena_extend, 0);
%! assert(opts('compute', 'trt').compute, 'tensorrt');
%! assert(opts('compute', 'TRT').compute, 'TRT');
%! assert(opts('cudnn_algo', 'heuristic').cudnn_algo, 'HEURISTIC');
%! assert(opts('spacing', 1.1).spacing, double(single(1.1)));
%! assert(opts('tpm_t', 2).tpm_t, 2);
%! assert(opts('tpm_t', 1e39).tpm_t, Inf);
%! assert(opts('trt_cache', 'abc').trt_cache, 'abc');
%! s = opts('arena', 0, 'lowmem', 1, 'tpm', 1, 'upsample', 1, 'mnn_fp16', 1, 'mnn_buffer', 0);
%! assert([s.arena s.arena_set s.lowmem s.tpm s.upsample s.mnn_fp16 s.mnn_buffer], [0 1 1 1 1 1 0]);
%! s = opts('cudnn_max_workspace', 0, 'gpu_mem_limit', 1e9);
%! assert([s.cudnn_max_workspace s.cudnn_max_workspace_set s.gpu_mem_limit s.gpu_mem_limit_set], [0 1 1e9 1]);

%!test
%! % classes: 'spm' in two spellings, or a number for both counts.
%! s = opts('classes', 'spm');
%! assert([s.spm s.num_classes s.out_classes], [1 18 6]);
%! s = opts('classes', 'SPM');
%! assert([s.spm s.num_classes s.out_classes], [1 18 6]);
%! s = opts('classes', 5);
%! assert([s.spm s.num_classes s.out_classes], [0 5 5]);
%! check_error(@() opts('classes', 'Spm'), 'zorpize:opts', '(got ''Spm'')');

%!test
%! % patch: exactly three doubles of any shape; empty is skipped.
%! s = opts('patch', [128 128 96]);
%! assert([s.patch s.patch_set], [128 128 96 1]);
%! s = opts('patch', [64.9; 32; 16]);
%! assert(s.patch, [64 32 16]);
%! s = opts('patch', []);
%! assert([s.patch s.patch_set], [256 256 192 0]);
%! check_error(@() opts('patch', int32([1 2 3])), 'zorpize:patch', 'opts.patch must be a [pz, py, px] double vector');
%! check_error(@() opts('patch', [1 2]), 'zorpize:patch', 'opts.patch must be a [pz, py, px] double vector');
%! check_error(@() opts('patch', sparse([1 2 3])), 'zorpize:patch');
%! for bad = {[0 32 32], [32 NaN 32], [32 32 Inf], [-5 32 32], [32 32 0.5], [3e9 32 32]}
%!   check_error(@() opts('patch', bad{1}), 'zorpize:patch', 'extents');
%! end

%!test
%! % gpu: a device number, or a 'platform:device' text read like std::stoi.
%! s = opts('gpu', '1:2');
%! assert([s.gpu_platform s.gpu], [1 2]);
%! % Naming a device (even 0:0) is an explicit selection; leaving both keys out is not.
%! assert(opts().gpu_explicit, 0);
%! assert([opts('gpu', 0).gpu_explicit opts('gpu', '0:0').gpu_explicit opts('gpu_platform', 0).gpu_explicit], [1 1 1]);
%! s = opts('gpu', '1:2', 'gpu_platform', 3);
%! assert([s.gpu_platform s.gpu], [3 2]);
%! s = opts('gpu', '2', 'gpu_platform', 0);
%! assert([s.gpu_platform s.gpu], [0 2]);
%! s = opts('gpu', '0:1:2');
%! assert([s.gpu_platform s.gpu], [0 1]);
%! s = opts('gpu', ' 2abc');
%! assert(s.gpu, 2);
%! s = opts('gpu', 3.7);
%! assert(s.gpu, 3);
%! check_error(@() opts('gpu', 'abc'), 'zorpize:runtime', 'invalid stoi argument');
%! s = opts('gpu', '');  % an empty value is skipped
%! assert(s.gpu, 0);
%! check_error(@() opts('gpu', 'x:1'), 'zorpize:runtime', 'invalid stoi argument');
%! check_error(@() opts('gpu', '99999999999'), 'zorpize:runtime', 'stoi argument out of range');
%! check_error(@() opts('gpu', '1:-99999999999'), 'zorpize:runtime', 'stoi argument out of range');

%!test
%! % Numbers out of an integer field's range saturate; NaN gives 0.
%! assert(opts('thread', 1e12).thread, 2147483647);
%! assert(opts('thread', -1e12).thread, -2147483648);
%! assert(opts('thread', NaN).thread, 0);
%! assert(opts('gpu_mem_limit', -5).gpu_mem_limit, 0);
%! assert(opts('classes', NaN).num_classes, 0);

%!test
%! % Values that have no number are refused under the key's own identifier.
%! check_error(@() opts('thread', {{1}}), 'zorpize:opts', 'opts.thread');
%! check_error(@() opts('verbose', struct('a', 1)), 'zorpize:opts', 'opts.verbose');
%! check_error(@() opts('classes', {{18}}), 'zorpize:opts', 'opts.classes');
%! check_error(@() opts('gpu', @sin), 'zorpize:opts', 'opts.gpu');
%! check_error(@() opts('tpm_t', {{1}}), 'zorpize:tpm_t', 'opts.tpm_t');
%! check_error(@() opts('compute', 3), 'zorpize:type', 'expected a char array');

%!test
%! % tpm_t must stay above 0 in single precision; spacing must be finite and positive.
%! for bad = {0, -1, NaN, 1e-50}
%!   check_error(@() opts('tpm_t', bad{1}), 'zorpize:tpm_t', 'opts.tpm_t must be > 0');
%! end
%! for bad = {0, -0.5, NaN, Inf, 1e-50, 1e39}
%!   check_error(@() opts('spacing', bad{1}), 'zorpize:opts', 'opts.spacing');
%! end

%!test
%! % Checks run in key order: the first failing key decides the error.
%! check_error(@() opts('tpm_t', 0, 'patch', [1 2]), 'zorpize:patch');
%! check_error(@() opts('cudnn_algo', 'x', 'gpu', 'abc'), 'zorpize:cudnn_algo');
%! % Only the first element of a struct array is read.
%! s = zorp_args_probe('options', struct('thread', {4, 9}));
%! assert(s.thread, 4);

%!test
%! % Model lists and their one rewrite.
%! assert(zorp_args_probe('models', []), cell(1, 0));
%! assert(zorp_args_probe('models', ''), cell(1, 0));
%! assert(zorp_args_probe('models', {}), cell(1, 0));
%! assert(zorp_args_probe('models', {'a_fp16.onnx', 'dir/b_fp16.onnx', 'c\d_fp16.onnx'}), ...
%!        {'a_fp32.mnn', 'dir/b_fp16.onnx', 'c\d_fp16.onnx'});
%! assert(zorp_args_probe('models', '_fp16.onnx'), {'_fp32.mnn'});
%! assert(zorp_args_probe('models', 'A_FP16.ONNX'), {'A_FP16.ONNX'});
%! assert(zorp_args_probe('models', 'fp16.onnx'), {'fp16.onnx'});
%! assert(zorp_args_probe('models', {'x', ''}), {'x', ''});
%! assert(zorp_args_probe('models', {'a'; 'b'}), {'a', 'b'});
%! check_error(@() zorp_args_probe('models', {'x', 3}), 'zorpize:type', 'expected a char array');

%!test
%! % Affines: a 3x4 gets the last row (0 0 0 1), a 4x4 keeps its own; doubles round to single.
%! M = [1 2 3 4; 5 6 7 8; 9 10 11 12];
%! assert(zorp_args_probe('affine', M), single([M; 0 0 0 1]));
%! M4 = [M; 1 2 3 4];
%! assert(zorp_args_probe('affine', M4), single(M4));
%! assert(zorp_args_probe('affine', [0.1 0 0 0; 0 1 0 0; 0 0 1 0]), single([0.1 0 0 0; 0 1 0 0; 0 0 1 0; 0 0 0 1]));
%! assert(zorp_args_probe('affine', single(M)), single([M; 0 0 0 1]));
