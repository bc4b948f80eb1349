(define (make-adder n) (lambda (x) (+ x n)))
(display (do ((i 0 (+ i 1)) (sum 0 (let ((add (make-adder i))) (add sum)))) ((>= i 1000000) sum)))
(newline)
